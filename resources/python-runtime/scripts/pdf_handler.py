"""PDF operations for the documents tools: read, merge, extract_pages, rotate,
delete_pages, reorder.

Reading uses PyMuPDF (text by lines, tables found from aligned words);
page operations use pypdf. The request is one JSON object on stdin; the
answer is JSON on stdout. A failure is written to stderr with exit status 1.
Writes go to a temporary file beside the target, renamed over it only when
complete, so a failed operation leaves every file as it was.
"""
import json
import os
import sys
import tempfile

import fitz
from pypdf import PdfReader, PdfWriter

READ_CAP = 30
CELL_GAP = 12.0  # points between words that start a new cell
LINE_TOLERANCE = 3.0


class HandlerError(Exception):
    pass


def open_reader(path):
    if not os.path.isfile(path):
        raise HandlerError("File not found: %s" % path)
    try:
        reader = PdfReader(path)
        count = len(reader.pages)
    except Exception as e:
        raise HandlerError("Cannot open PDF %s: %s" % (path, e))
    if reader.is_encrypted:
        raise HandlerError("The PDF is encrypted: %s" % path)
    return reader, count


def write_atomically(writer, path):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".velmor-", suffix=".pdf", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            writer.write(f)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def check_pages(pages, count):
    for p in pages:
        if p < 1 or p > count:
            raise HandlerError("Page %d out of range (document has %d pages)" % (p, count))


def parse_range(text, count):
    """'3', '2-5', '3-', '1,4-6' (1-indexed) -> page numbers in order."""
    pages = []
    for part in str(text).replace(" ", "").split(","):
        if not part:
            continue
        try:
            if "-" in part:
                start, end = part.split("-", 1)
                first = int(start) if start else 1
                last = int(end) if end else count
            else:
                first = last = int(part)
        except ValueError:
            raise HandlerError("Invalid page range: %s" % text)
        if first < 1 or last > count or first > last:
            raise HandlerError("Page range %s out of range (document has %d pages)" % (text, count))
        pages.extend(range(first, last + 1))
    if not pages:
        raise HandlerError("Invalid page range: %s" % text)
    return pages


def lines_of(page):
    words = page.get_text("words")  # x0, y0, x1, y1, word, block, line, number
    words.sort(key=lambda w: (round(w[3] / LINE_TOLERANCE), w[0]))
    lines = []
    for w in words:
        if lines and abs(lines[-1][0] - w[3]) <= LINE_TOLERANCE:
            lines[-1][1].append(w)
        else:
            lines.append([w[3], [w]])
    out = []
    for _, ws in lines:
        ws.sort(key=lambda w: w[0])
        cells, current, last_x1 = [], [], None
        for w in ws:
            if last_x1 is not None and w[0] - last_x1 > CELL_GAP:
                cells.append(" ".join(current))
                current = []
            current.append(w[4])
            last_x1 = w[2]
        if current:
            cells.append(" ".join(current))
        out.append(cells)
    return out


def tables_of(lines):
    """Runs of two or more lines that split into the same number (>= 2) of cells."""
    tables, run = [], []
    for cells in lines + [[]]:
        if len(cells) >= 2 and (not run or len(cells) == len(run[0])):
            run.append(cells)
            continue
        if len(run) >= 2:
            tables.append(run)
        run = [cells] if len(cells) >= 2 else []
    return tables


def read(req):
    path = req["path"]
    _, count = open_reader(path)
    try:
        document = fitz.open(path)
    except Exception as e:
        raise HandlerError("Cannot open PDF %s: %s" % (path, e))
    pages = parse_range(req["pages"], count) if req.get("pages") else list(range(1, count + 1))
    shown = pages[:READ_CAP]
    answer = {"path": path, "page_count": count, "pages": []}
    for number in shown:
        page = document[number - 1]
        entry = {"page": number, "text": page.get_text("text").rstrip("\n")}
        tables = tables_of(lines_of(page))
        if tables:
            entry["tables"] = tables
        answer["pages"].append(entry)
    if len(pages) > len(shown):
        answer["truncated"] = True
        answer["hint"] = ("Showing pages %d-%d of %d requested. Use 'pages' to read the rest (e.g. '%d-%d')."
                          % (shown[0], shown[-1], len(pages), shown[-1] + 1, min(shown[-1] + READ_CAP, count)))
    if req.get("include_metadata"):
        meta = document.metadata or {}
        answer["metadata"] = {"title": meta.get("title") or None, "author": meta.get("author") or None,
                              "subject": meta.get("subject") or None}
        answer["bookmarks"] = [{"level": level, "title": title, "page": page} for level, title, page in document.get_toc()]
    return answer


def target_of(req):
    return req.get("output_path") or req["path"]


def merge(req):
    base, _ = open_reader(req["path"])
    other, _ = open_reader(req["merge_file"])
    position = req.get("position") or "end"
    if position not in ("start", "end"):
        raise HandlerError("position must be 'start' or 'end'")
    writer = PdfWriter()
    first, second = (other, base) if position == "start" else (base, other)
    for page in first.pages:
        writer.add_page(page)
    for page in second.pages:
        writer.add_page(page)
    write_atomically(writer, target_of(req))
    return {"success": True, "path": target_of(req), "page_count": len(writer.pages), "position": position}


def extract_pages(req):
    reader, count = open_reader(req["path"])
    pages = req.get("pages") or []
    if not pages:
        raise HandlerError("pages must list at least one page")
    check_pages(pages, count)
    output = req.get("output_path")
    if not output:
        stem, ext = os.path.splitext(req["path"])
        output = "%s_pages_%s%s" % (stem, "-".join(str(p) for p in pages[:10]), ext or ".pdf")
    writer = PdfWriter()
    for p in pages:
        writer.add_page(reader.pages[p - 1])
    write_atomically(writer, output)
    return {"success": True, "path": output, "pages": pages, "page_count": len(pages)}


def rotate(req):
    reader, count = open_reader(req["path"])
    angle = req.get("angle")
    angle = 90 if angle is None else angle
    if angle not in (90, 180, 270, -90, -180, -270):
        raise HandlerError("angle must be 90, 180 or 270")
    pages = req.get("pages") or list(range(1, count + 1))
    check_pages(pages, count)
    writer = PdfWriter()
    for page in reader.pages:
        writer.add_page(page)
    for p in pages:
        writer.pages[p - 1].rotate(angle)
    write_atomically(writer, target_of(req))
    return {"success": True, "path": target_of(req), "rotated_pages": pages, "angle": angle}


def delete_pages(req):
    reader, count = open_reader(req["path"])
    pages = req.get("pages") or []
    if not pages:
        raise HandlerError("pages must list at least one page")
    check_pages(pages, count)
    doomed = set(pages)
    if len(doomed) >= count:
        raise HandlerError("Cannot delete every page of the document")
    writer = PdfWriter()
    for i, page in enumerate(reader.pages, 1):
        if i not in doomed:
            writer.add_page(page)
    write_atomically(writer, target_of(req))
    return {"success": True, "path": target_of(req), "deleted_pages": sorted(doomed), "page_count": len(writer.pages)}


def reorder(req):
    reader, count = open_reader(req["path"])
    order = req.get("page_order") or []
    check_pages(order, count)
    if sorted(order) != list(range(1, count + 1)):
        raise HandlerError("page_order must name every page from 1 to %d exactly once" % count)
    writer = PdfWriter()
    for p in order:
        writer.add_page(reader.pages[p - 1])
    write_atomically(writer, target_of(req))
    return {"success": True, "path": target_of(req), "page_order": order}


OPERATIONS = {"read": read, "merge": merge, "extract_pages": extract_pages, "rotate": rotate,
              "delete_pages": delete_pages, "reorder": reorder}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in OPERATIONS:
        sys.stderr.write("usage: pdf_handler.py %s < request.json\n" % "|".join(OPERATIONS))
        return 2
    try:
        answer = OPERATIONS[sys.argv[1]](json.load(sys.stdin))
    except (HandlerError, KeyError, ValueError, TypeError, OSError) as e:
        sys.stderr.write("%s\n" % (e if not isinstance(e, KeyError) else "missing field %s" % e))
        return 1
    sys.stdout.write(json.dumps(answer, ensure_ascii=False, default=str))
    return 0


if __name__ == "__main__":
    sys.exit(main())
