"""Builds the local embedding benchmark's model: a small encoder that
computes, with the runner's inputs and output, and a Unigram tokenizer
trained on a made-up multilingual corpus.

Usage: make_encoder_model.py OUT_DIR [LAYERS] [ROWS]

Writes model.onnx (input_ids, attention_mask, token_type_ids ->
last_hidden_state: token, position and type tables, then LAYERS blocks of
single-head attention over the mask and a GELU feed-forward, each with a
residual and LayerNormalization, width 384; the token table has ROWS rows
when that is more than the tokenizer's vocabulary, so the file is as large as
a model with that vocabulary), tokenizer.json in the layout
the runner reads, spm.model, and texts.json, the benchmark's texts (made-up
prose from the same word list, from a few dozen tokens to past 512).
"""
import io
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
import sentencepiece as spm

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "embeddings"))
from make_model_fixture import CORPUS, tokenizer_json  # noqa: E402

WIDTH = 384
FFN = 1536
MAX_POS = 512
VOCAB = 8000
TEXTS = 64

ONSETS = ["", "b", "c", "d", "f", "g", "l", "m", "n", "p", "r", "s", "t", "v", "z", "ch", "br", "tr", "pl", "gr",
          "st", "sch", "ll", "ñ", "qu", "j", "h", "k", "w", "pf"]
NUCLEI = ["a", "e", "i", "o", "u", "á", "é", "í", "ó", "ú", "ä", "ö", "ü", "ei", "au", "ie", "ou", "è", "ê", "ç"]
CODAS = ["", "", "", "n", "r", "s", "l", "m", "t", "nd", "ng", "ción", "ment", "heit", "dad", "ung", "ez"]


def words(rng, count):
    out = set()
    while len(out) < count:
        w = "".join(rng.choice(ONSETS) + rng.choice(NUCLEI) + rng.choice(CODAS) for _ in range(rng.integers(1, 4)))
        out.add(w)
    return sorted(out)


def sentence(rng, lexicon, weights):
    n = int(rng.integers(6, 20))
    ws = [lexicon[i] for i in rng.choice(len(lexicon), n, p=weights)]
    if rng.random() < 0.2:
        ws.insert(int(rng.integers(0, n)), str(int(rng.integers(1, 10000))))
    ws[0] = ws[0].capitalize()
    return " ".join(ws) + rng.choice([".", ".", ".", "?", "!", ";"])


def corpus_and_texts():
    rng = np.random.default_rng(11)
    lexicon = words(rng, 12000)
    ranks = np.arange(1, len(lexicon) + 1, dtype=np.float64)
    weights = 1.0 / ranks ** 1.05
    weights /= weights.sum()
    sentences = [sentence(rng, lexicon, weights) for _ in range(30000)] + CORPUS * 20
    texts = []
    for i in range(TEXTS):
        parts = []
        for _ in range(2 + (i * 7) % 40):
            parts.append(sentence(rng, lexicon, weights) if rng.random() < 0.8 else str(rng.choice(CORPUS)))
        texts.append(" ".join(parts))
    return sentences, texts


def train(out_dir, sentences):
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(sentences), model_writer=model, vocab_size=VOCAB, model_type="unigram",
        hard_vocab_limit=False, character_coverage=1.0, normalization_rule_name="nmt_nfkc", minloglevel=2)
    data = model.getvalue()
    with open(os.path.join(out_dir, "spm.model"), "wb") as f:
        f.write(data)
    return data


class Graph:
    def __init__(self, rng):
        self.rng = rng
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, base):
        self.count += 1
        return f"{base}_{self.count}"

    def const(self, base, array):
        n = self.name(base)
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def weight(self, base, shape, scale):
        return self.const(base, (self.rng.standard_normal(shape) * scale).astype(np.float32))

    def op(self, kind, inputs, **attrs):
        out = self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def linear(self, x, fan_in, fan_out):
        w = self.weight("w", (fan_in, fan_out), 1.0 / np.sqrt(fan_in))
        b = self.weight("b", (fan_out,), 0.02)
        return self.op("Add", [self.op("MatMul", [x, w]), b])

    def layer_norm(self, x):
        gamma = self.const("gamma", np.ones(WIDTH, np.float32))
        beta = self.const("beta", np.zeros(WIDTH, np.float32))
        return self.op("LayerNormalization", [x, gamma, beta], axis=-1, epsilon=1e-5)


def save_model(path, vocab_size, layers, rows=0):
    g = Graph(np.random.default_rng(5))
    tokens = g.op("Gather", [g.weight("tokens", (max(vocab_size, rows), WIDTH), 1.0), "input_ids"], axis=0)
    types = g.op("Gather", [g.weight("types", (2, WIDTH), 0.1), "token_type_ids"], axis=0)
    seq = g.op("Gather", [g.op("Shape", ["input_ids"]), g.const("one", np.array(1, np.int64))], axis=0)
    positions = g.op("Range", [g.const("zero", np.array(0, np.int64)), seq, g.const("step", np.array(1, np.int64))])
    pos = g.op("Gather", [g.weight("positions", (MAX_POS, WIDTH), 0.1), positions], axis=0)
    x = g.layer_norm(g.op("Add", [g.op("Add", [tokens, types]), pos]))
    # Keys outside the mask get a large negative score: [batch, 1, seq].
    mask_f = g.op("Cast", ["attention_mask"], to=TensorProto.FLOAT)
    blocked = g.op("Mul", [g.op("Sub", [g.const("unit", np.array(1.0, np.float32)), mask_f]),
                           g.const("neg", np.array(-1e4, np.float32))])
    bias = g.op("Unsqueeze", [blocked, g.const("axis", np.array([1], np.int64))])
    scale = g.const("scale", np.array(1.0 / np.sqrt(WIDTH), np.float32))
    for _ in range(layers):
        q = g.linear(x, WIDTH, WIDTH)
        k = g.linear(x, WIDTH, WIDTH)
        v = g.linear(x, WIDTH, WIDTH)
        scores = g.op("Mul", [g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 2, 1])]), scale])
        probs = g.op("Softmax", [g.op("Add", [scores, bias])], axis=-1)
        attended = g.linear(g.op("MatMul", [probs, v]), WIDTH, WIDTH)
        x = g.layer_norm(g.op("Add", [x, attended]))
        h = g.linear(x, WIDTH, FFN)
        gelu = g.op("Mul", [g.op("Mul", [h, g.const("half", np.array(0.5, np.float32))]),
                            g.op("Add", [g.op("Erf", [g.op("Div", [h, g.const("sqrt2", np.array(np.sqrt(2.0), np.float32))])]),
                                         g.const("one_f", np.array(1.0, np.float32))])])
        x = g.layer_norm(g.op("Add", [x, g.linear(gelu, FFN, WIDTH)]))
    g.nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"])
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", WIDTH])
    model = helper.make_model(helper.make_graph(g.nodes, "bench_encoder", inputs, [out], g.inits),
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def main():
    out_dir = sys.argv[1]
    layers = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    rows = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    os.makedirs(out_dir, exist_ok=True)
    sentences, texts = corpus_and_texts()
    model_bytes = train(out_dir, sentences)
    tok, vocab_size, _ = tokenizer_json(model_bytes)
    with open(os.path.join(out_dir, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)
    with open(os.path.join(out_dir, "texts.json"), "w", encoding="utf-8") as f:
        json.dump(texts, f, ensure_ascii=False)
    save_model(os.path.join(out_dir, "model.onnx"), vocab_size, layers, rows)


if __name__ == "__main__":
    main()
