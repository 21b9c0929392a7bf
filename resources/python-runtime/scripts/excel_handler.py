"""Excel (.xlsx) operations for the documents tools: create, read, edit, find.

The request is one JSON object on stdin; the answer is JSON on stdout. A
failure is written to stderr with exit status 1. Writes go to a temporary
file beside the target, renamed over it only when complete, so a failed
edit leaves the workbook as it was.
"""
import copy
import json
import os
import sys
import tempfile

import openpyxl
from openpyxl.styles import Font, PatternFill
from openpyxl.utils import get_column_letter, range_boundaries
from openpyxl.utils.cell import coordinate_from_string, column_index_from_string

READ_CAP = 200


class HandlerError(Exception):
    pass


def save_atomically(workbook, path):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".velmor-", suffix=".xlsx", dir=folder)
    os.close(fd)
    try:
        workbook.save(tmp)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def open_workbook(path, **kwargs):
    if not os.path.isfile(path):
        raise HandlerError("File not found: %s" % path)
    try:
        return openpyxl.load_workbook(path, **kwargs)
    except Exception as e:  # corrupt or not a workbook
        raise HandlerError("Cannot open workbook %s: %s" % (path, e))


def cell_value(value):
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


def sheet_of(workbook, name):
    if name is None:
        return workbook.worksheets[0]
    if name not in workbook.sheetnames:
        raise HandlerError("Sheet not found: %s (available: %s)" % (name, ", ".join(workbook.sheetnames)))
    return workbook[name]


def write_table(ws, headers, data, widths, bold_header, start_row=1, start_col=1):
    row = start_row
    if headers:
        for j, h in enumerate(headers):
            c = ws.cell(row=row, column=start_col + j, value=h)
            if bold_header:
                c.font = Font(bold=True)
        row += 1
    for r, values in enumerate(data or []):
        for j, v in enumerate(values):
            c = ws.cell(row=row + r, column=start_col + j, value=v)
            if bold_header and not headers and r == 0:
                c.font = Font(bold=True)
    for j, w in enumerate(widths or []):
        ws.column_dimensions[get_column_letter(start_col + j)].width = w


def create(req):
    path = req["path"]
    sheets = req.get("sheets") or []
    if not sheets:
        raise HandlerError("At least one sheet is required")
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for sheet in sheets:
        ws = wb.create_sheet(title=sheet["name"])
        write_table(ws, sheet.get("headers"), sheet.get("data"), sheet.get("column_widths"), sheet.get("bold_header"))
    save_atomically(wb, path)
    return {"success": True, "path": path, "sheets": [s["name"] for s in sheets]}


def iter_values(ws, cell_range):
    if cell_range:
        try:
            min_col, min_row, max_col, max_row = range_boundaries(cell_range)
        except Exception:
            raise HandlerError("Invalid range: %s" % cell_range)
        return ws.iter_rows(min_row=min_row, max_row=max_row, min_col=min_col, max_col=max_col, values_only=True)
    return ws.iter_rows(values_only=True)


def rows_of(ws, formulas_ws, cell_range=None):
    # A formula never calculated (written by this handler) has no cached
    # value; its text is shown instead.
    rows = []
    for cached, written in zip(iter_values(ws, cell_range), iter_values(formulas_ws, cell_range)):
        rows.append([cell_value(c if c is not None else w) for c, w in zip(cached, written)])
    return rows


def read(req):
    wb = open_workbook(req["path"], data_only=True)
    formulas = open_workbook(req["path"])
    listing = [{"name": ws.title, "rows": ws.max_row, "columns": ws.max_column} for ws in wb.worksheets]
    ws = sheet_of(wb, req.get("sheet"))
    rows = rows_of(ws, formulas[ws.title], req.get("range"))
    total = len(rows)
    first, last = req.get("first_rows"), req.get("last_rows")
    if first is not None:
        rows = rows[:first]
    elif last is not None:
        rows = rows[-last:] if last else []
    answer = {"path": req["path"], "sheets": listing, "sheet": ws.title, "total_rows": total}
    if len(rows) > READ_CAP:
        rows = rows[:READ_CAP]
        answer["truncated"] = True
        answer["hint"] = ("Showing the first %d of %d rows. Use 'first_rows', 'last_rows' or 'range' "
                          "to read other rows." % (READ_CAP, total))
    answer["data"] = rows
    return answer


def color(value):
    value = value.lstrip("#").upper()
    return value if len(value) == 8 else "FF" + value


def apply_format(cell, fmt):
    font = copy.copy(cell.font)
    if fmt.get("bold") is not None:
        font.bold = fmt["bold"]
    if fmt.get("italic") is not None:
        font.italic = fmt["italic"]
    if fmt.get("font_size") is not None:
        font.size = fmt["font_size"]
    if fmt.get("color"):
        font.color = color(fmt["color"])
    cell.font = font
    if fmt.get("bg_color"):
        cell.fill = PatternFill(start_color=color(fmt["bg_color"]), end_color=color(fmt["bg_color"]), fill_type="solid")


def cells_in(ws, cell_range):
    try:
        min_col, min_row, max_col, max_row = range_boundaries(cell_range)
    except Exception:
        raise HandlerError("Invalid range: %s" % cell_range)
    for row in ws.iter_rows(min_row=min_row, max_row=max_row, min_col=min_col, max_col=max_col):
        for c in row:
            yield c


def need(op, key):
    if op.get(key) is None:
        raise HandlerError("%s requires '%s'" % (op["op_type"], key))
    return op[key]


def edit_one(wb, op):
    kind = op["op_type"]
    if kind == "write_cell":
        ws = sheet_of(wb, op.get("sheet"))
        value = op.get("formula") if op.get("formula") is not None else op.get("value")
        ws[need(op, "cell")] = value
    elif kind == "write_rows":
        ws = sheet_of(wb, op.get("sheet"))
        col_letter, row = coordinate_from_string(op.get("cell") or "A1")
        write_table(ws, None, need(op, "data"), None, op.get("bold_header"), row, column_index_from_string(col_letter))
    elif kind == "format_cell":
        apply_format(sheet_of(wb, op.get("sheet"))[need(op, "cell")], need(op, "format"))
    elif kind == "format_range":
        ws = sheet_of(wb, op.get("sheet"))
        for c in cells_in(ws, need(op, "range")):
            apply_format(c, need(op, "format"))
    elif kind == "set_column_width":
        sheet_of(wb, op.get("sheet")).column_dimensions[need(op, "column")].width = need(op, "width")
    elif kind == "add_sheet":
        name = need(op, "name")
        if name in wb.sheetnames:
            raise HandlerError("Sheet already exists: %s" % name)
        ws = wb.create_sheet(title=name)
        write_table(ws, op.get("headers"), op.get("data"), op.get("column_widths"),
                    True if op.get("headers") else op.get("bold_header"))
    elif kind == "copy_sheet":
        source = sheet_of(wb, op.get("source") or op.get("sheet"))
        copy = wb.copy_worksheet(source)
        if op.get("name"):
            copy.title = op["name"]
    elif kind == "delete_sheet":
        ws = sheet_of(wb, op.get("name") or op.get("sheet"))
        if len(wb.worksheets) == 1:
            raise HandlerError("Cannot delete the only sheet")
        wb.remove(ws)
    elif kind == "rename_sheet":
        sheet_of(wb, need(op, "sheet")).title = need(op, "name")
    elif kind == "delete_rows":
        sheet_of(wb, op.get("sheet")).delete_rows(need(op, "row"), op.get("count") or 1)
    elif kind == "insert_rows":
        sheet_of(wb, op.get("sheet")).insert_rows(need(op, "row"), op.get("count") or 1)
    elif kind == "clear_range":
        for c in cells_in(sheet_of(wb, op.get("sheet")), need(op, "range")):
            c.value = None
    else:
        raise HandlerError("Unknown operation: %s" % kind)


def edit(req):
    wb = open_workbook(req["path"])
    done = []
    for op in req.get("operations") or []:
        edit_one(wb, op)
        done.append(op["op_type"])
    save_atomically(wb, req["path"])
    return {"success": True, "path": req["path"], "operations_applied": len(done), "operations": done}


def find(req):
    wb = open_workbook(req["path"], data_only=True)
    query = str(req["query"]).lower()
    mode = req.get("mode") or "value"
    direction = req.get("label_direction") or "right"
    limit = req.get("max_results") or 20
    sheets = [sheet_of(wb, req["sheet"])] if req.get("sheet") else wb.worksheets
    results = []
    for ws in sheets:
        for row in ws.iter_rows():
            for c in row:
                if c.value is None or query not in str(c.value).lower():
                    continue
                hit = {"sheet": ws.title, "cell": c.coordinate, "value": cell_value(c.value)}
                if mode == "label":
                    candidates = {"right": [(0, 1)], "below": [(1, 0)], "any": [(0, 1), (1, 0)]}.get(direction, [(0, 1)])
                    for dr, dc in candidates:
                        other = ws.cell(row=c.row + dr, column=c.column + dc)
                        if other.value is not None:
                            hit["value_cell"] = other.coordinate
                            hit["adjacent_value"] = cell_value(other.value)
                            break
                    if "value_cell" not in hit:
                        continue
                results.append(hit)
                if len(results) >= limit:
                    return {"query": req["query"], "mode": mode, "results": results, "truncated": True}
    return {"query": req["query"], "mode": mode, "results": results}


OPERATIONS = {"create": create, "read": read, "edit": edit, "find": find}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in OPERATIONS:
        sys.stderr.write("usage: excel_handler.py create|read|edit|find < request.json\n")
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
