"""Writes small ONNX graphs for the tests that drive the runtime binding.

Usage: make_onnx_graphs.py OUT_DIR

Built with Debian's python3-onnx (opset 13), so nothing is downloaded.

mixed.onnx: inputs "x" f32 [1, n, 2], "ids" i64 [1, m], "past" f32
[1, 2, p, 3]; outputs "doubled" (x * 2), "ids_float" (ids as f32),
"present" (past twice along axis 2) and "ids_copy" (ids, still i64).

phi3/ and phi3_endless/: the three graphs of the local vision model with its
file and tensor names, hidden size 4. The vision graph answers 3 feature rows
(column 1 is 1); the embedding of id k is [k, 0, 0, 0]. The text graph counts
its steps in "present.0.key" and answers, at step s, the id FIRST + i, where
i is the first merged row whose column 1 is 1 (so the first step names where
the features went), plus the ids of SEQUENCE; then 32007 (phi3/) or SEQUENCE's
last id for ever (phi3_endless/). Its logits have 32100 entries with a larger
value at 32070, past the 32064 that count.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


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


HIDDEN = 4
ROWS = 3
VOCAB = 32100
FIRST = 400
SEQUENCE = [300, 301]
END = 32007
LAYERS = 32


def save(model, path):
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def opset():
    return [helper.make_opsetid("", 13)]


def phi3(out, endless):
    os.makedirs(out, exist_ok=True)
    T = TensorProto
    # Vision: static input shapes, so a wrong shape fails the run.
    features = np.zeros((1, ROWS, HIDDEN), np.float32)
    features[:, :, 1] = 1.0
    features[:, :, 2] = np.arange(ROWS) + 1
    g = helper.make_graph(
        [helper.make_node("Identity", ["features"], ["visual_features"])], "vision",
        [helper.make_tensor_value_info("pixel_values", T.FLOAT, [1, 2, 3, 336, 336]),
         helper.make_tensor_value_info("image_sizes", T.INT64, [1, 2])],
        [helper.make_tensor_value_info("visual_features", T.FLOAT, [1, ROWS, HIDDEN])],
        initializer=[numpy_helper.from_array(features, "features")])
    save(helper.make_model(g, opset_imports=opset()), os.path.join(out, "phi-3-v-128k-instruct-vision.onnx"))

    # Embedding: id k -> [k, 0, 0, 0].
    unit = np.zeros((HIDDEN,), np.float32)
    unit[0] = 1.0
    g = helper.make_graph(
        [helper.make_node("Cast", ["input_ids"], ["f"], to=T.FLOAT),
         helper.make_node("Unsqueeze", ["f", "axis2"], ["col"]),
         helper.make_node("Mul", ["col", "unit"], ["inputs_embeds"])], "embedding",
        [helper.make_tensor_value_info("input_ids", T.INT64, [1, "n"])],
        [helper.make_tensor_value_info("inputs_embeds", T.FLOAT, [1, "n", HIDDEN])],
        initializer=[numpy_helper.from_array(unit, "unit"), numpy_helper.from_array(np.array([2], np.int64), "axis2")])
    save(helper.make_model(g, opset_imports=opset()), os.path.join(out, "phi-3-v-128k-instruct-text-embedding.onnx"))

    # Text decoder.
    table = [FIRST] + SEQUENCE + ([SEQUENCE[-1]] if endless else [END])
    table += [table[-1]] * (1100 - len(table))
    first_bonus = np.zeros((len(table),), np.int64)
    first_bonus[0] = 1
    cache = 32 * 96
    extra = np.zeros((VOCAB,), np.float32)
    extra[32070] = 2.0
    nodes = [
        helper.make_node("Gather", ["inputs_embeds", "one"], ["col1"], axis=2),  # [1, t]
        helper.make_node("ArgMax", ["col1"], ["pos"], axis=1, keepdims=0),  # [1]
        helper.make_node("ReduceSum", ["past_key_values.0.key"], ["total"], keepdims=0),
        helper.make_node("Div", ["total", "cache"], ["stepf"]),
        helper.make_node("Cast", ["stepf"], ["step"], to=T.INT64),
        helper.make_node("Gather", ["table", "step"], ["base"]),
        helper.make_node("Gather", ["bonus", "step"], ["is_first"]),
        helper.make_node("Mul", ["pos", "is_first"], ["shift"]),
        helper.make_node("Add", ["base", "shift"], ["id"]),
        helper.make_node("OneHot", ["id", "depth", "onehot_values"], ["hot"]),  # [1, VOCAB]
        helper.make_node("Add", ["hot", "extra"], ["last"]),
        helper.make_node("Unsqueeze", ["last", "axis1"], ["last3"]),  # [1, 1, VOCAB]
        helper.make_node("Shape", ["inputs_embeds"], ["eshape"]),
        helper.make_node("Gather", ["eshape", "one_vec"], ["t"]),
        helper.make_node("Concat", ["one_vec", "t", "vocab_vec"], ["lshape"], axis=0),
        helper.make_node("Expand", ["last3", "lshape"], ["logits"]),
        helper.make_node("Add", ["stepf", "onef"], ["nextf"]),
        helper.make_node("Expand", ["nextf", "cache_shape"], ["present.0.key"]),
    ]
    inputs = [helper.make_tensor_value_info("inputs_embeds", T.FLOAT, [1, "t", HIDDEN]),
              helper.make_tensor_value_info("attention_mask", T.INT64, [1, "L"])]
    outputs = [helper.make_tensor_value_info("logits", T.FLOAT, [1, "t", VOCAB]),
               helper.make_tensor_value_info("present.0.key", T.FLOAT, [1, 32, 1, 96])]
    for layer in range(LAYERS):
        for kind in ("key", "value"):
            inputs.append(helper.make_tensor_value_info(f"past_key_values.{layer}.{kind}", T.FLOAT, [1, 32, "p", 96]))
            if layer == 0 and kind == "key":
                continue
            nodes.append(helper.make_node("Identity", [f"past_key_values.{layer}.{kind}"], [f"present.{layer}.{kind}"]))
            outputs.append(helper.make_tensor_value_info(f"present.{layer}.{kind}", T.FLOAT, [1, 32, "p", 96]))
    inits = [
        numpy_helper.from_array(np.array(1, np.int64), "one"),
        numpy_helper.from_array(np.array([1], np.int64), "one_vec"),
        numpy_helper.from_array(np.array([1], np.int64), "axis1"),
        numpy_helper.from_array(np.array([VOCAB], np.int64), "vocab_vec"),
        numpy_helper.from_array(np.array(float(cache), np.float32), "cache"),
        numpy_helper.from_array(np.array(1.0, np.float32), "onef"),
        numpy_helper.from_array(np.array(table, np.int64), "table"),
        numpy_helper.from_array(first_bonus, "bonus"),
        numpy_helper.from_array(np.array(VOCAB, np.int64), "depth"),
        numpy_helper.from_array(np.array([0.0, 1.0], np.float32), "onehot_values"),
        numpy_helper.from_array(extra, "extra"),
        numpy_helper.from_array(np.array([1, 32, 1, 96], np.int64), "cache_shape"),
    ]
    g = helper.make_graph(nodes, "text", inputs, outputs, initializer=inits)
    save(helper.make_model(g, opset_imports=opset()), os.path.join(out, "phi-3-v-128k-instruct-text.onnx"))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    mixed(os.path.join(out, "mixed.onnx"))
    phi3(os.path.join(out, "phi3"), endless=False)
    phi3(os.path.join(out, "phi3_endless"), endless=True)


if __name__ == "__main__":
    main()
