"""The Word anchor of the document extraction benchmark: python-docx reading
a document's paragraph and table text, the same pull of text that ours does
(pandoc beside it also builds a document tree and writes Markdown).

Usage: docx_text_anchor.py DOCX

Prints the text, then on the last line the seconds the read took, without
the interpreter's start.
"""
import sys
import time

import docx


def main():
    path = sys.argv[1]
    t0 = time.perf_counter()
    document = docx.Document(path)
    parts = [p.text for p in document.paragraphs]
    for table in document.tables:
        for row in table.rows:
            parts.append("\t".join(cell.text for cell in row.cells))
    text = "\n".join(parts)
    elapsed = time.perf_counter() - t0
    sys.stdout.write(text)
    sys.stdout.write(f"\n{elapsed:.6f}\n")


if __name__ == "__main__":
    main()
