"""Writes small ONNX graphs for the tests that drive the runtime binding.

Usage: make_onnx_graphs.py OUT_DIR

Built with Debian's python3-onnx (opset 13), so nothing is downloaded.

mixed.onnx: inputs "x" f32 [1, n, 2], "ids" i64 [1, m], "past" f32
[1, 2, p, 3]; outputs "doubled" (x * 2), "ids_float" (ids as f32),
"present" (past twice along axis 2) and "ids_copy" (ids, still i64).
"""
import os
import sys

import onnx
from onnx import TensorProto, helper


def mixed(path):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "n", 2])
    ids = helper.make_tensor_value_info("ids", TensorProto.INT64, [1, "m"])
    past = helper.make_tensor_value_info("past", TensorProto.FLOAT, [1, 2, "p", 3])
    two = helper.make_tensor("two", TensorProto.FLOAT, [], [2.0])
    nodes = [
        helper.make_node("Mul", ["x", "two"], ["doubled"]),
        helper.make_node("Cast", ["ids"], ["ids_float"], to=TensorProto.FLOAT),
        helper.make_node("Concat", ["past", "past"], ["present"], axis=2),
        helper.make_node("Identity", ["ids"], ["ids_copy"]),
    ]
    outputs = [
        helper.make_tensor_value_info("doubled", TensorProto.FLOAT, [1, "n", 2]),
        helper.make_tensor_value_info("ids_float", TensorProto.FLOAT, [1, "m"]),
        helper.make_tensor_value_info("present", TensorProto.FLOAT, [1, 2, "q", 3]),
        helper.make_tensor_value_info("ids_copy", TensorProto.INT64, [1, "m"]),
    ]
    graph = helper.make_graph(nodes, "mixed", [x, ids, past], outputs, initializer=[two])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    mixed(os.path.join(out, "mixed.onnx"))


if __name__ == "__main__":
    main()
