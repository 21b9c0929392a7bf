"""Builds the small embedding model of the embedding tests in a folder.

Usage: make_model_fixture.py OUT_DIR TEXTS_JSON

Writes a Unigram tokenizer trained on a small corpus (tokenizer.json in the
layout the runner reads), three ONNX models over one embedding table, the
table itself (emb.bin, float32, row-major) and, for each text of TEXTS_JSON,
the token ids that the trained tokenizer's own encoder gives (peer.json).
"""
import base64
import io
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper
import sentencepiece as spm
from sentencepiece import sentencepiece_model_pb2 as spm_pb

WIDTH = 384

CORPUS = [
    "El informe trimestral de ventas muestra un crecimiento en la región norte.",
    "La reunión del equipo se celebrará el lunes a las diez de la mañana.",
    "Por favor, revisa el documento adjunto antes de la presentación.",
    "Die Besprechung findet am Montag um zehn Uhr statt.",
    "The quarterly report shows growth in the northern region.",
    "Please review the attached document before the presentation.",
    "Über die Änderungen wird im nächsten Protokoll berichtet.",
    "Canción, corazón, niño, pingüino, acción, información, educación.",
    "Les élèves étudient la géographie et l'histoire à l'école.",
    "Numbers: 1234 5678 90, dates 2024-01-15 and totals of 3.50 euros.",
    "Café, naïve, façade, résumé, coöperate, déjà vu.",
    "Mañana llegará el nuevo presupuesto del departamento de finanzas.",
]


def train(out_dir):
    sentences = []
    for i in range(40):
        for s in CORPUS:
            sentences.append(s if i % 2 == 0 else s.lower())
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(sentences), model_writer=model, vocab_size=180, model_type="unigram", hard_vocab_limit=False,
        character_coverage=1.0, normalization_rule_name="nmt_nfkc", minloglevel=2)
    data = model.getvalue()
    with open(os.path.join(out_dir, "spm.model"), "wb") as f:
        f.write(data)
    return data


def tokenizer_json(model_bytes):
    proto = spm_pb.ModelProto()
    proto.ParseFromString(model_bytes)
    vocab = [[p.piece, p.score] for p in proto.pieces]
    unk_id = proto.trainer_spec.unk_id
    bos, eos = proto.trainer_spec.bos_id, proto.trainer_spec.eos_id
    charsmap = base64.b64encode(proto.normalizer_spec.precompiled_charsmap).decode()
    special = [i for i, p in enumerate(proto.pieces) if p.type in (2, 3)]  # UNKNOWN, CONTROL
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [{"id": i, "content": proto.pieces[i].piece, "single_word": False, "lstrip": False,
                          "rstrip": False, "normalized": False, "special": True} for i in special],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": charsmap},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"},
            {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True, "prepend_scheme": "always"}]},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": proto.pieces[bos].piece, "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": proto.pieces[eos].piece, "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": proto.pieces[bos].piece, "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": proto.pieces[eos].piece, "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}},
                     {"SpecialToken": {"id": proto.pieces[eos].piece, "type_id": 0}}],
            "special_tokens": {
                proto.pieces[bos].piece: {"id": proto.pieces[bos].piece, "ids": [bos], "tokens": [proto.pieces[bos].piece]},
                proto.pieces[eos].piece: {"id": proto.pieces[eos].piece, "ids": [eos], "tokens": [proto.pieces[eos].piece]}}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True, "prepend_scheme": "always"},
        "model": {"type": "Unigram", "unk_id": unk_id, "vocab": vocab, "byte_fallback": False},
    }, len(vocab), [unk_id, bos, eos] + [i for i, p in enumerate(proto.pieces) if p.piece == "\u2581"]


def save_model(path, table, shift, type_table=None, extra_input=False):
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"]),
              helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"])]
    inits = [helper.make_tensor("table", TensorProto.FLOAT, table.shape, table.flatten().tolist()),
             helper.make_tensor("shift", TensorProto.FLOAT, [WIDTH], shift.tolist()),
             helper.make_tensor("last_axis", TensorProto.INT64, [1], [-1])]
    nodes = [helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0),
             helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
             helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask_3"]),
             helper.make_node("Mul", ["mask_3", "shift"], ["shifted"])]
    if type_table is not None:
        inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "seq"]))
        inits.append(helper.make_tensor("types", TensorProto.FLOAT, type_table.shape, type_table.flatten().tolist()))
        nodes += [helper.make_node("Gather", ["types", "token_type_ids"], ["type_rows"], axis=0),
                  helper.make_node("Add", ["rows", "type_rows"], ["rows_t"]),
                  helper.make_node("Add", ["rows_t", "shifted"], ["last_hidden_state"])]
    else:
        nodes.append(helper.make_node("Add", ["rows", "shifted"], ["last_hidden_state"]))
    if extra_input:
        inputs.append(helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["batch", 3]))
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", WIDTH])
    graph = helper.make_graph(nodes, "tiny_encoder", inputs, [out], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def main():
    out_dir, texts_path = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    model_bytes = train(out_dir)
    tok, vocab_size, zero_rows = tokenizer_json(model_bytes)
    with open(os.path.join(out_dir, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)

    rng = np.random.default_rng(7)
    table = rng.standard_normal((vocab_size, WIDTH)).astype(np.float32)
    for row in zero_rows:  # unknown, start, end and word-start pieces embed to zero
        table[row] = 0.0
    shift = (rng.standard_normal(WIDTH) * 0.1).astype(np.float32)
    # the shift only applies under the mask; a text of unknown pieces then
    # stays zero only when the shift is zero, so the zero model has none
    types = (rng.standard_normal((2, WIDTH)) * 0.1).astype(np.float32)
    save_model(os.path.join(out_dir, "model.onnx"), table, shift)
    save_model(os.path.join(out_dir, "model_types.onnx"), table, shift, type_table=types)
    save_model(os.path.join(out_dir, "model_zero_shift.onnx"), table, np.zeros(WIDTH, np.float32))
    save_model(os.path.join(out_dir, "model_extra_input.onnx"), table, shift, extra_input=True)
    table.tofile(os.path.join(out_dir, "emb.bin"))
    shift.tofile(os.path.join(out_dir, "shift.bin"))
    types.tofile(os.path.join(out_dir, "types.bin"))

    sp = spm.SentencePieceProcessor(model_proto=model_bytes)
    with open(texts_path, encoding="utf-8") as f:
        texts = json.load(f)
    peer = {"bos": sp.bos_id(), "eos": sp.eos_id(), "unk": sp.unk_id(),
            "ids": [sp.encode(t) for t in texts]}
    with open(os.path.join(out_dir, "peer.json"), "w", encoding="utf-8") as f:
        json.dump(peer, f)


if __name__ == "__main__":
    main()
