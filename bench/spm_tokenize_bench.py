"""The tokenizer anchor of the local embedding benchmark: sentencepiece's own
encoder on the same texts, all of them in one call on one thread, so the
loop over texts runs in C++ as ours does and Python's call cost is paid once.

Usage: spm_tokenize_bench.py SPM_MODEL TEXTS_JSON IDS_OUT PASSES

Writes the ids of each text (no special tokens) with the start and end ids
to IDS_OUT and prints the best time of one pass over all texts, in seconds.
"""
import json
import sys
import time

import sentencepiece as spm


def main():
    model, texts_path, ids_out, passes = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    sp = spm.SentencePieceProcessor(model_file=model)
    with open(texts_path, encoding="utf-8") as f:
        texts = json.load(f)
    best = float("inf")
    for _ in range(passes):
        t0 = time.perf_counter()
        ids = sp.Encode(texts, out_type=int, num_threads=1)
        best = min(best, time.perf_counter() - t0)
    with open(ids_out, "w", encoding="utf-8") as f:
        json.dump({"bos": sp.bos_id(), "eos": sp.eos_id(), "ids": ids}, f)
    print(f"{best:.6f}")


if __name__ == "__main__":
    main()
