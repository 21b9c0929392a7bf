"""Word (.docx) operations for the documents tools: create, read, table_read, edit.

The request is one JSON object on stdin; the answer is JSON on stdout. A
failure is written to stderr with exit status 1. Writes go to a temporary
file beside the target, renamed over it only when complete. Element
indexes count the body's paragraphs and tables in document order.
"""
import copy
import json
import os
import sys
import tempfile

import docx
from docx.enum.text import WD_ALIGN_PARAGRAPH, WD_BREAK
from docx.oxml.ns import qn
from docx.shared import Inches, Pt, RGBColor
from docx.table import Table
from docx.text.paragraph import Paragraph
from docx.opc.constants import RELATIONSHIP_TYPE

READ_CAP = 100
TABLE_ROWS_INLINE = 50
ALIGNMENTS = {"left": WD_ALIGN_PARAGRAPH.LEFT, "center": WD_ALIGN_PARAGRAPH.CENTER,
              "right": WD_ALIGN_PARAGRAPH.RIGHT, "justify": WD_ALIGN_PARAGRAPH.JUSTIFY}


class HandlerError(Exception):
    pass


def save_atomically(document, path):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".velmor-", suffix=".docx", dir=folder)
    os.close(fd)
    try:
        document.save(tmp)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def open_document(path):
    if not os.path.isfile(path):
        raise HandlerError("File not found: %s" % path)
    try:
        return docx.Document(path)
    except Exception as e:
        raise HandlerError("Cannot open document %s: %s" % (path, e))


def elements(document):
    body = document.element.body
    for child in body.iterchildren():
        if child.tag == qn("w:p"):
            yield Paragraph(child, document._body)
        elif child.tag == qn("w:tbl"):
            yield Table(child, document._body)


def heading_level(paragraph):
    name = paragraph.style.name if paragraph.style is not None else ""
    if name.startswith("Heading"):
        rest = name[len("Heading"):].strip()
        return int(rest) if rest.isdigit() else 1
    if name == "Title":
        return 0
    return None


def paragraph_text(paragraph):
    # Hyperlinked runs count too (Paragraph.text leaves them out).
    parts = []
    for node in paragraph._p.iter(qn("w:t"), qn("w:br"), qn("w:tab")):
        if node.tag == qn("w:t"):
            parts.append(node.text or "")
        elif node.tag == qn("w:tab"):
            parts.append("\t")
        elif node.get(qn("w:type")) in (None, "textWrapping"):
            parts.append("\n")
    return "".join(parts)


def has_image(paragraph):
    return bool(paragraph._p.findall(".//" + qn("w:drawing")))


def table_rows(table, offset=0, limit=None):
    rows = table.rows[offset:] if limit is None else table.rows[offset:offset + limit]
    return [[cell.text for cell in row.cells] for row in rows]


def color(value):
    return RGBColor.from_string(value.lstrip("#").upper()[-6:])


def style_run(run, block):
    if block.get("bold") is not None:
        run.bold = block["bold"]
    if block.get("italic") is not None:
        run.italic = block["italic"]
    if block.get("underline") is not None:
        run.underline = block["underline"]
    if block.get("font_name"):
        run.font.name = block["font_name"]
    if block.get("font_size"):
        run.font.size = Pt(block["font_size"])
    if block.get("color"):
        run.font.color.rgb = color(block["color"])


def add_hyperlink(paragraph, url, text):
    part = paragraph.part
    rel = part.relate_to(url, RELATIONSHIP_TYPE.HYPERLINK, is_external=True)
    link = docx.oxml.OxmlElement("w:hyperlink")
    link.set(qn("r:id"), rel)
    run = docx.oxml.OxmlElement("w:r")
    props = docx.oxml.OxmlElement("w:rPr")
    style = docx.oxml.OxmlElement("w:rStyle")
    style.set(qn("w:val"), "Hyperlink")
    props.append(style)
    run.append(props)
    t = docx.oxml.OxmlElement("w:t")
    t.text = text
    run.append(t)
    link.append(run)
    paragraph._p.append(link)


def add_table(document, headers, rows):
    rows = rows or []
    columns = max([len(headers or [])] + [len(r) for r in rows] + [1])
    table = document.add_table(rows=0, cols=columns)
    try:
        table.style = "Table Grid"
    except Exception:
        pass
    if headers:
        cells = table.add_row().cells
        for j, h in enumerate(headers):
            cells[j].text = str(h)
            for r in cells[j].paragraphs[0].runs:
                r.bold = True
    for row in rows:
        cells = table.add_row().cells
        for j, v in enumerate(row):
            cells[j].text = "" if v is None else str(v)
    return table


def add_block(document, block):
    kind = block.get("type")
    if kind == "heading":
        document.add_heading(block.get("text", ""), level=max(0, min(int(block.get("level") or 1), 9)))
    elif kind == "paragraph":
        p = document.add_paragraph()
        if block.get("hyperlink"):
            add_hyperlink(p, block["hyperlink"], block.get("text", block["hyperlink"]))
        else:
            style_run(p.add_run(block.get("text", "")), block)
        if block.get("alignment") in ALIGNMENTS:
            p.alignment = ALIGNMENTS[block["alignment"]]
    elif kind == "table":
        add_table(document, block.get("headers"), block.get("rows"))
    elif kind == "list":
        style = "List Number" if block.get("ordered") else "List Bullet"
        for item in block.get("items") or []:
            document.add_paragraph(str(item), style=style)
    elif kind == "image":
        path = block.get("path")
        if not path or not os.path.isfile(path):
            raise HandlerError("Image not found: %s" % path)
        document.add_picture(path, width=Inches(block["width"]) if block.get("width") else None,
                             height=Inches(block["height"]) if block.get("height") else None)
    elif kind == "page_break":
        document.add_page_break()
    else:
        raise HandlerError("Unknown content block type: %s" % kind)


def create(req):
    template = req.get("template_path")
    if template:
        document = open_document(template)
        body = document.element.body
        for child in list(body.iterchildren()):
            if child.tag != qn("w:sectPr"):
                body.remove(child)
    else:
        document = docx.Document()
    for block in req.get("content") or []:
        add_block(document, block)
    save_atomically(document, req["path"])
    return {"success": True, "path": req["path"], "blocks": len(req.get("content") or [])}


def describe(element, index, table_index):
    if isinstance(element, Table):
        rows = len(element.rows)
        columns = len(element.columns)
        entry = {"index": index, "type": "table", "table_index": table_index, "row_count": rows, "col_count": columns}
        if rows > TABLE_ROWS_INLINE:
            entry["rows"] = table_rows(element, 0, TABLE_ROWS_INLINE)
            entry["truncated"] = True
        else:
            entry["rows"] = table_rows(element)
        return entry
    level = heading_level(element)
    entry = {"index": index, "type": "heading" if level is not None else "paragraph", "text": paragraph_text(element)}
    if level is not None:
        entry["level"] = level
    elif element.style is not None and element.style.name != "Normal":
        entry["style"] = element.style.name
    if has_image(element):
        entry["type"] = "image" if not entry["text"].strip() else entry["type"]
        entry["has_image"] = True
    return entry


def read(req):
    document = open_document(req["path"])
    offset = req.get("offset") or 0
    limit = req.get("limit")
    cap = limit if limit is not None else READ_CAP
    blocks, total, table_index = [], 0, 0
    for index, element in enumerate(elements(document)):
        total += 1
        if index >= offset and len(blocks) < cap:
            blocks.append(describe(element, index, table_index))
        if isinstance(element, Table):
            table_index += 1
    answer = {"path": req["path"], "total_elements": total, "offset": offset, "content": blocks}
    if offset + len(blocks) < total:
        answer["truncated"] = True
        answer["hint"] = "Use offset=%d to read the next elements." % (offset + len(blocks))
    return answer


def tables_of(document):
    return [e for e in elements(document) if isinstance(e, Table)]


def table_at(document, index):
    tables = tables_of(document)
    if index is None or index >= len(tables):
        raise HandlerError("Table index %s out of range (document has %d tables)" % (index, len(tables)))
    return tables[index]


def table_read(req):
    table = table_at(open_document(req["path"]), req["table_index"])
    offset = req.get("row_offset") or 0
    limit = req.get("row_limit") or TABLE_ROWS_INLINE
    total = len(table.rows)
    rows = table_rows(table, offset, limit)
    answer = {"path": req["path"], "table_index": req["table_index"], "row_count": total,
              "col_count": len(table.columns), "row_offset": offset, "rows": rows}
    if offset + len(rows) < total:
        answer["truncated"] = True
        answer["hint"] = "Use row_offset=%d to read the next rows." % (offset + len(rows))
    return answer


def element_at(document, index):
    all_elements = list(elements(document))
    if index is None or index >= len(all_elements):
        raise HandlerError("Element index %s out of range (document has %d elements)" % (index, len(all_elements)))
    return all_elements[index]


def move_after(document, new_element, index):
    """Moves the element just added at the end to after element `index` (before the first one when index is None)."""
    body = document.element.body
    if index is None:
        return
    anchor = element_at(document, index)
    anchor._element.addnext(new_element)


def replace_in_paragraph(paragraph, find, replace):
    count = paragraph.text.count(find)
    if not count:
        return 0
    # Runs first, keeping their formatting; a match across runs goes to the first run.
    for run in paragraph.runs:
        if find in run.text:
            run.text = run.text.replace(find, replace)
    if find in paragraph.text:
        text = paragraph.text.replace(find, replace)
        for i, run in enumerate(paragraph.runs):
            run.text = text if i == 0 else ""
    return count


def all_paragraphs(document):
    for element in elements(document):
        if isinstance(element, Paragraph):
            yield element
        else:
            for row in element.rows:
                for cell in row.cells:
                    for p in cell.paragraphs:
                        yield p


def need(op, key):
    if op.get(key) is None:
        raise HandlerError("%s requires '%s'" % (op["op_type"], key))
    return op[key]


def style_name(style):
    if style and style.startswith("Heading") and style[len("Heading"):].isdigit():
        return "Heading " + style[len("Heading"):]
    return style


def edit_one(document, op):
    kind = op["op_type"]
    if kind == "replace_text":
        find = need(op, "find")
        count = sum(replace_in_paragraph(p, find, op.get("replace") or "") for p in all_paragraphs(document))
        return {"op_type": kind, "replacements": count}
    if kind in ("append_paragraph", "insert_paragraph"):
        p = document.add_paragraph(need(op, "text"), style=style_name(op.get("style")))
        if kind == "insert_paragraph":
            index = need(op, "index")
            body = document.element.body
            anchor = element_at(document, index)
            anchor._element.addprevious(p._p)
        return {"op_type": kind}
    if kind == "delete_paragraph":
        element = element_at(document, need(op, "index"))
        element._element.getparent().remove(element._element)
        return {"op_type": kind}
    if kind == "format_text":
        if op.get("index") is not None:
            targets = [element_at(document, op["index"])]
        else:
            find = need(op, "find")
            targets = [p for p in all_paragraphs(document) if find in p.text]
        for p in targets:
            if not isinstance(p, Paragraph):
                raise HandlerError("Element %s is not a paragraph" % op.get("index"))
            for run in p.runs:
                style_run(run, op)
        return {"op_type": kind, "paragraphs": len(targets)}
    if kind == "insert_table":
        table = add_table(document, op.get("headers"), op.get("rows"))
        move_after(document, table._tbl, op.get("index"))
        return {"op_type": kind}
    if kind == "edit_table_cell":
        table = table_at(document, need(op, "table_index"))
        row, col = need(op, "row"), need(op, "col")
        if row >= len(table.rows) or col >= len(table.columns):
            raise HandlerError("Cell (%d, %d) out of range" % (row, col))
        table.cell(row, col).text = op.get("text") or ""
        return {"op_type": kind}
    if kind == "add_table_row":
        table = table_at(document, need(op, "table_index"))
        for values in op.get("rows") or [[]]:
            cells = table.add_row().cells
            for j, v in enumerate(values[:len(cells)]):
                cells[j].text = str(v)
        return {"op_type": kind}
    if kind == "delete_table_row":
        table = table_at(document, need(op, "table_index"))
        row = need(op, "row")
        if row >= len(table.rows):
            raise HandlerError("Row %d out of range" % row)
        tr = table.rows[row]._tr
        tr.getparent().remove(tr)
        return {"op_type": kind}
    if kind == "insert_page_break":
        p = document.add_paragraph()
        p.add_run().add_break(WD_BREAK.PAGE)
        move_after(document, p._p, op.get("index"))
        return {"op_type": kind}
    if kind == "insert_image":
        path = need(op, "image_path")
        if not os.path.isfile(path):
            raise HandlerError("Image not found: %s" % path)
        document.add_picture(path, width=Inches(op["image_width"]) if op.get("image_width") else None,
                             height=Inches(op["image_height"]) if op.get("image_height") else None)
        move_after(document, document.paragraphs[-1]._p, op.get("index"))
        return {"op_type": kind}
    raise HandlerError("Unknown operation: %s" % kind)


def edit(req):
    document = open_document(req["path"])
    results = [edit_one(document, op) for op in req.get("operations") or []]
    save_atomically(document, req["path"])
    return {"success": True, "path": req["path"], "operations_applied": len(results), "results": results}


OPERATIONS = {"create": create, "read": read, "table_read": table_read, "edit": edit}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in OPERATIONS:
        sys.stderr.write("usage: docx_handler.py create|read|table_read|edit < request.json\n")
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
