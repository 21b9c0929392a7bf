"""PowerPoint (.pptx) operations for the documents tools: create, read, edit.

Presentations are Office Open XML packages: this handler reads and writes
their parts with zipfile and lxml. The request is one JSON object on stdin;
the answer is JSON on stdout. A failure is written to stderr with exit
status 1. Writes go to a temporary file beside the target, renamed over it
only when complete.
"""
import json
import os
import posixpath
import re
import sys
import tempfile
import zipfile

from lxml import etree

NS = {
    "a": "http://schemas.openxmlformats.org/drawingml/2006/main",
    "p": "http://schemas.openxmlformats.org/presentationml/2006/main",
    "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "rel": "http://schemas.openxmlformats.org/package/2006/relationships",
    "ct": "http://schemas.openxmlformats.org/package/2006/content-types",
}
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
CT_SLIDE = "application/vnd.openxmlformats-officedocument.presentationml.slide+xml"
CT_NOTES = "application/vnd.openxmlformats-officedocument.presentationml.notesSlide+xml"
CT_NOTES_MASTER = "application/vnd.openxmlformats-officedocument.presentationml.notesMaster+xml"
READ_CAP = 30
EMU = 914400  # per inch
SLIDE_W, SLIDE_H = 12192000, 6858000


class HandlerError(Exception):
    pass


def q(name):
    prefix, local = name.split(":")
    return "{%s}%s" % (NS[prefix], local)


def xml(text):
    return etree.fromstring(text.encode("utf-8"))


def dump(element):
    return etree.tostring(element, xml_declaration=True, encoding="UTF-8", standalone=True)


P_HEAD = ('xmlns:a="%s" xmlns:p="%s" xmlns:r="%s"' % (NS["a"], NS["p"], NS["r"]))

SKELETON = {
    "[Content_Types].xml": """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="xml" ContentType="application/xml"/>
<Default Extension="png" ContentType="image/png"/>
<Default Extension="jpeg" ContentType="image/jpeg"/>
<Default Extension="jpg" ContentType="image/jpeg"/>
<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>
<Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"/>
<Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/>
<Override PartName="/ppt/slideLayouts/slideLayout2.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/>
<Override PartName="/ppt/slideLayouts/slideLayout3.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/>
<Override PartName="/ppt/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>
<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>
</Types>""",
    "_rels/.rels": """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="ppt/presentation.xml"/>
<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>
</Relationships>""",
    "docProps/core.xml": """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title></dc:title></cp:coreProperties>""",
    "ppt/presentation.xml": """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<p:presentation %s><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst><p:sldIdLst/><p:sldSz cx="12192000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>""" % P_HEAD,
    "ppt/_rels/presentation.xml.rels": """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideMaster" Target="slideMasters/slideMaster1.xml"/>
<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme" Target="theme/theme1.xml"/>
</Relationships>""",
    "ppt/slideMasters/slideMaster1.xml": """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<p:sldMaster %s><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>
<p:sp><p:nvSpPr><p:cNvPr id="2" name="Title"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x="838200" y="365125"/><a:ext cx="10515600" cy="1325563"/></a:xfrm></p:spPr><p:txBody><a:bodyPr/><a:p><a:endParaRPr lang="es-ES"/></a:p></p:txBody></p:sp>
<p:sp><p:nvSpPr><p:cNvPr id="3" name="Body"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr><p:ph type="body" idx="1"/></p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x="838200" y="1825625"/><a:ext cx="10515600" cy="4351338"/></a:xfrm></p:spPr><p:txBody><a:bodyPr/><a:p><a:endParaRPr lang="es-ES"/></a:p></p:txBody></p:sp>
</p:spTree></p:cSld><p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>
<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/><p:sldLayoutId id="2147483650" r:id="rId2"/><p:sldLayoutId id="2147483651" r:id="rId3"/></p:sldLayoutIdLst>
<p:txStyles><p:titleStyle><a:lvl1pPr><a:defRPr sz="4000"/></a:lvl1pPr></p:titleStyle><p:bodyStyle><a:lvl1pPr><a:defRPr sz="2400"/></a:lvl1pPr></p:bodyStyle><p:otherStyle><a:lvl1pPr><a:defRPr sz="1800"/></a:lvl1pPr></p:otherStyle></p:txStyles></p:sldMaster>""" % P_HEAD,
    "ppt/slideMasters/_rels/slideMaster1.xml.rels": """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout" Target="../slideLayouts/slideLayout1.xml"/>
<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout" Target="../slideLayouts/slideLayout2.xml"/>
<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout" Target="../slideLayouts/slideLayout3.xml"/>
<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme" Target="../theme/theme1.xml"/>
</Relationships>""",
    "ppt/theme/theme1.xml": """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Velmor"><a:themeElements>
<a:clrScheme name="Velmor"><a:dk1><a:srgbClr val="000000"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1><a:dk2><a:srgbClr val="1F2937"/></a:dk2><a:lt2><a:srgbClr val="F3F4F6"/></a:lt2><a:accent1><a:srgbClr val="2563EB"/></a:accent1><a:accent2><a:srgbClr val="DC2626"/></a:accent2><a:accent3><a:srgbClr val="16A34A"/></a:accent3><a:accent4><a:srgbClr val="CA8A04"/></a:accent4><a:accent5><a:srgbClr val="7C3AED"/></a:accent5><a:accent6><a:srgbClr val="0891B2"/></a:accent6><a:hlink><a:srgbClr val="2563EB"/></a:hlink><a:folHlink><a:srgbClr val="7C3AED"/></a:folHlink></a:clrScheme>
<a:fontScheme name="Velmor"><a:majorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont><a:minorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme>
<a:fmtScheme name="Velmor"><a:fillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:fillStyleLst><a:lnStyleLst><a:ln w="6350"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln><a:ln w="12700"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln><a:ln w="19050"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln></a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst><a:bgFillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:bgFillStyleLst></a:fmtScheme>
</a:themeElements></a:theme>""",
}

LAYOUTS = [("Title Slide", "title", [("ctrTitle", None), ("subTitle", "1")]),
           ("Title and Content", "obj", [("title", None), (None, "1")]),
           ("Blank", "blank", [])]
for number, (name, kind, placeholders) in enumerate(LAYOUTS, 1):
    shapes = ""
    for i, (ph_type, idx) in enumerate(placeholders):
        attrs = (' type="%s"' % ph_type if ph_type else "") + (' idx="%s"' % idx if idx else "")
        shapes += ('<p:sp><p:nvSpPr><p:cNvPr id="%d" name="Placeholder %d"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr>'
                   '<p:nvPr><p:ph%s/></p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:p><a:endParaRPr lang="es-ES"/></a:p></p:txBody></p:sp>'
                   % (i + 2, i + 1, attrs))
    SKELETON["ppt/slideLayouts/slideLayout%d.xml" % number] = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<p:sldLayout %s type="%s" preserve="1"><p:cSld name="%s"><p:spTree>'
        '<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>%s</p:spTree></p:cSld>'
        '<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>' % (P_HEAD, kind, name, shapes))
    SKELETON["ppt/slideLayouts/_rels/slideLayout%d.xml.rels" % number] = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="%s"><Relationship Id="rId1" '
        'Type="%sslideMaster" Target="../slideMasters/slideMaster1.xml"/></Relationships>' % (NS["rel"], REL))


class Package:
    """The parts of one package, read into memory and written back whole."""

    def __init__(self, parts):
        self.parts = parts

    @classmethod
    def open(cls, path):
        if not os.path.isfile(path):
            raise HandlerError("File not found: %s" % path)
        try:
            with zipfile.ZipFile(path) as z:
                parts = {name: z.read(name) for name in z.namelist()}
        except zipfile.BadZipFile as e:
            raise HandlerError("Cannot open presentation %s: %s" % (path, e))
        if "ppt/presentation.xml" not in parts:
            raise HandlerError("Not a PowerPoint presentation: %s" % path)
        return cls(parts)

    def xml(self, name):
        try:
            return etree.fromstring(self.parts[name])
        except (KeyError, etree.XMLSyntaxError) as e:
            raise HandlerError("Damaged part %s: %s" % (name, e))

    def put(self, name, element):
        self.parts[name] = dump(element) if not isinstance(element, (bytes, str)) else (
            element.encode("utf-8") if isinstance(element, str) else element)

    def save(self, path):
        folder = os.path.dirname(os.path.abspath(path))
        os.makedirs(folder, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=".velmor-", suffix=".pptx", dir=folder)
        os.close(fd)
        try:
            with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
                order = ["[Content_Types].xml"] + sorted(n for n in self.parts if n != "[Content_Types].xml")
                for name in order:
                    z.writestr(name, self.parts[name])
            os.replace(tmp, path)
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)

    # Relationships
    @staticmethod
    def rels_name(part):
        folder, base = posixpath.split(part)
        return posixpath.join(folder, "_rels", base + ".rels")

    def rels(self, part):
        name = self.rels_name(part)
        if name in self.parts:
            return self.xml(name)
        return xml('<Relationships xmlns="%s"/>' % NS["rel"])

    def targets(self, part, kind=None):
        folder = posixpath.dirname(part)
        out = {}
        for r in self.rels(part):
            if kind is None or r.get("Type") == REL + kind:
                if r.get("TargetMode") == "External":
                    continue
                out[r.get("Id")] = posixpath.normpath(posixpath.join(folder, r.get("Target")))
        return out

    def relate(self, part, kind, target_part):
        rels = self.rels(part)
        used = {r.get("Id") for r in rels}
        n = 1
        while "rId%d" % n in used:
            n += 1
        rid = "rId%d" % n
        target = posixpath.relpath(target_part, posixpath.dirname(part))
        etree.SubElement(rels, "{%s}Relationship" % NS["rel"], Id=rid, Type=REL + kind, Target=target)
        self.put(self.rels_name(part), rels)
        return rid

    def override(self, part, content_type):
        types = self.xml("[Content_Types].xml")
        for o in types.findall("ct:Override", NS):
            if o.get("PartName") == "/" + part:
                o.set("ContentType", content_type)
                break
        else:
            etree.SubElement(types, "{%s}Override" % NS["ct"], PartName="/" + part, ContentType=content_type)
        self.put("[Content_Types].xml", types)

    def default(self, extension, content_type):
        types = self.xml("[Content_Types].xml")
        if not any(d.get("Extension", "").lower() == extension for d in types.findall("ct:Default", NS)):
            etree.SubElement(types, "{%s}Default" % NS["ct"], Extension=extension, ContentType=content_type)
            self.put("[Content_Types].xml", types)

    def remove_part(self, part):
        self.parts.pop(part, None)
        self.parts.pop(self.rels_name(part), None)
        types = self.xml("[Content_Types].xml")
        for o in types.findall("ct:Override", NS):
            if o.get("PartName") == "/" + part:
                types.remove(o)
        self.put("[Content_Types].xml", types)

    def free_name(self, pattern):
        n = 1
        while pattern % n in self.parts:
            n += 1
        return pattern % n

    # Slides
    def slide_parts(self):
        presentation = self.xml("ppt/presentation.xml")
        targets = self.targets("ppt/presentation.xml", "slide")
        out = []
        lst = presentation.find("p:sldIdLst", NS)
        for sid in (lst if lst is not None else []):
            part = targets.get(sid.get(q("r:id")))
            if part:
                out.append(part)
        return out

    def layouts(self):
        out = []
        for master in self.targets("ppt/presentation.xml", "slideMaster").values():
            for layout in self.targets(master, "slideLayout").values():
                root = self.xml(layout)
                c_sld = root.find("p:cSld", NS)
                out.append((c_sld.get("name", "") if c_sld is not None else "", layout, root))
        return out


def text_of(shape):
    paragraphs = []
    for p in shape.iter(q("a:p")):
        paragraphs.append("".join(t.text or "" for t in p.iter(q("a:t"))))
    return "\n".join(paragraphs).strip("\n")


def placeholder(shape):
    ph = shape.find("p:nvSpPr/p:nvPr/p:ph", NS)
    return ph


def slide_summary(pkg, part, number):
    root = pkg.xml(part)
    title, texts, tables = None, [], []
    for shape in root.iter(q("p:sp")):
        ph = placeholder(shape)
        text = text_of(shape)
        if ph is not None and ph.get("type") in ("title", "ctrTitle") and title is None:
            title = text
        elif text:
            texts.append(text)
    for frame in root.iter(q("p:graphicFrame")):
        for tbl in frame.iter(q("a:tbl")):
            tables.append([["".join(t.text or "" for t in tc.iter(q("a:t"))) for tc in tr.findall("a:tc", NS)]
                           for tr in tbl.findall("a:tr", NS)])
    summary = {"slide_number": number, "title": title, "text": texts}
    if tables:
        summary["tables"] = tables
    notes = [p for p in pkg.targets(part, "notesSlide").values()]
    if notes:
        body = [text_of(s) for s in pkg.xml(notes[0]).iter(q("p:sp"))
                if placeholder(s) is not None and placeholder(s).get("type") == "body"]
        summary["notes"] = "\n".join(b for b in body if b)
    return summary


def describe_layouts(pkg):
    out = []
    for name, _, root in pkg.layouts():
        phs = []
        for shape in root.iter(q("p:sp")):
            ph = placeholder(shape)
            if ph is not None:
                phs.append({"idx": int(ph.get("idx", "0")), "type": ph.get("type", "body"),
                            "name": shape.find("p:nvSpPr/p:cNvPr", NS).get("name")})
        out.append({"name": name, "placeholders": phs})
    return out


def read(req):
    pkg = Package.open(req["path"])
    slides = pkg.slide_parts()
    wanted = req.get("slide_number")
    answer = {"path": req["path"], "slide_count": len(slides)}
    if wanted is not None:
        if wanted < 1 or wanted > len(slides):
            raise HandlerError("Slide %d out of range (presentation has %d slides)" % (wanted, len(slides)))
        answer["slides"] = [slide_summary(pkg, slides[wanted - 1], wanted)]
    else:
        answer["slides"] = [slide_summary(pkg, part, i + 1) for i, part in enumerate(slides[:READ_CAP])]
        if len(slides) > READ_CAP:
            answer["truncated"] = True
            answer["hint"] = "Showing %d of %d slides. Use 'slide_number' to read others." % (READ_CAP, len(slides))
    if req.get("describe_layouts"):
        answer["layouts"] = describe_layouts(pkg)
    return answer


# Writing shapes

def esc(text):
    return (str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;"))


def hex_color(value):
    value = str(value).lstrip("#").upper()
    return value if re.fullmatch(r"[0-9A-F]{6}", value) else None


def run_props(block, default_color=None):
    attrs = ' lang="es-ES"'
    if block.get("font_size"):
        attrs += ' sz="%d"' % int(float(block["font_size"]) * 100)
    if block.get("bold"):
        attrs += ' b="1"'
    if block.get("italic"):
        attrs += ' i="1"'
    inner = ""
    c = hex_color(block.get("color") or default_color or "")
    if c:
        inner += '<a:solidFill><a:srgbClr val="%s"/></a:solidFill>' % c
    if block.get("font_name"):
        inner += '<a:latin typeface="%s"/>' % esc(block["font_name"])
    return "<a:rPr%s>%s</a:rPr>" % (attrs, inner)


ALIGN = {"left": "l", "center": "ctr", "right": "r", "justify": "just"}


def paragraphs_xml(lines, block, bullet=None, default_color=None):
    out = ""
    algn = ALIGN.get(block.get("alignment") or "")
    for line in lines:
        ppr = ""
        if bullet == "bullet":
            ppr = '<a:pPr marL="342900" indent="-342900"%s><a:buChar char="&#8226;"/></a:pPr>' % (
                ' algn="%s"' % algn if algn else "")
        elif bullet == "numbered":
            ppr = '<a:pPr marL="342900" indent="-342900"%s><a:buAutoNum type="arabicPeriod"/></a:pPr>' % (
                ' algn="%s"' % algn if algn else "")
        elif algn:
            ppr = '<a:pPr algn="%s"/>' % algn
        out += "<a:p>%s<a:r>%s<a:t>%s</a:t></a:r></a:p>" % (ppr, run_props(block, default_color), esc(line))
    return out or '<a:p><a:endParaRPr lang="es-ES"/></a:p>'


class SlideWriter:
    def __init__(self):
        self.shapes = []
        self.next_id = 2
        self.top = 1700000

    def new_id(self):
        self.next_id += 1
        return self.next_id

    def frame(self, block, height):
        left = int(float(block["left"]) * EMU) if block.get("left") is not None else 838200
        top = int(float(block["top"]) * EMU) if block.get("top") is not None else self.top
        width = int(float(block["width"]) * EMU) if block.get("width") else 10515600
        h = int(float(block["height"]) * EMU) if block.get("height") else height
        if block.get("top") is None:
            self.top = top + h + 150000
        return left, top, width, h

    def text_box(self, body, block, height, geometry="rect", fill=None, line=None, line_width=None):
        sid = self.new_id()
        left, top, width, h = self.frame(block, height)
        sp_pr = '<a:xfrm><a:off x="%d" y="%d"/><a:ext cx="%d" cy="%d"/></a:xfrm><a:prstGeom prst="%s"><a:avLst/></a:prstGeom>' % (
            left, top, width, h, geometry)
        if fill:
            sp_pr += '<a:solidFill><a:srgbClr val="%s"/></a:solidFill>' % fill
        if line:
            sp_pr += '<a:ln%s><a:solidFill><a:srgbClr val="%s"/></a:solidFill></a:ln>' % (
                ' w="%d"' % int(float(line_width) * 12700) if line_width else "", line)
        self.shapes.append(
            '<p:sp><p:nvSpPr><p:cNvPr id="%d" name="Shape %d"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>'
            '<p:spPr>%s</p:spPr><p:txBody><a:bodyPr wrap="square"><a:normAutofit/></a:bodyPr><a:lstStyle/>%s</p:txBody></p:sp>'
            % (sid, sid, sp_pr, body))

    def table(self, headers, rows, block):
        rows = [list(map(str, r)) for r in (rows or [])]
        all_rows = ([list(map(str, headers))] if headers else []) + rows
        columns = max([len(r) for r in all_rows] + [1])
        left, top, width, h = self.frame(block, 370840 * max(1, len(all_rows)))
        grid = "".join('<a:gridCol w="%d"/>' % (width // columns) for _ in range(columns))
        trs = ""
        for i, r in enumerate(all_rows):
            cells = ""
            for j in range(columns):
                value = r[j] if j < len(r) else ""
                bold = ' b="1"' if headers and i == 0 else ""
                cells += ('<a:tc><a:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang="es-ES"%s/><a:t>%s</a:t></a:r></a:p>'
                          '</a:txBody><a:tcPr/></a:tc>' % (bold, esc(value)))
            trs += '<a:tr h="370840">%s</a:tr>' % cells
        sid = self.new_id()
        self.shapes.append(
            '<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="%d" name="Table %d"/><p:cNvGraphicFramePr><a:graphicFrameLocks noGrp="1"/>'
            '</p:cNvGraphicFramePr><p:nvPr/></p:nvGraphicFramePr><p:xfrm><a:off x="%d" y="%d"/><a:ext cx="%d" cy="%d"/></p:xfrm>'
            '<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table"><a:tbl><a:tblPr firstRow="1" bandRow="1"/>'
            '<a:tblGrid>%s</a:tblGrid>%s</a:tbl></a:graphicData></a:graphic></p:graphicFrame>'
            % (sid, sid, left, top, width, h, grid, trs))

    def picture(self, rid, block):
        left, top, width, h = self.frame(block, 3 * EMU)
        sid = self.new_id()
        self.shapes.append(
            '<p:pic><p:nvPicPr><p:cNvPr id="%d" name="Picture %d"/><p:cNvPicPr><a:picLocks noChangeAspect="1"/></p:cNvPicPr><p:nvPr/></p:nvPicPr>'
            '<p:blipFill><a:blip r:embed="%s"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>'
            '<p:spPr><a:xfrm><a:off x="%d" y="%d"/><a:ext cx="%d" cy="%d"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr></p:pic>'
            % (sid, sid, rid, left, top, width, h))


SHAPES = {"rectangle": "rect", "rounded_rectangle": "roundRect", "oval": "ellipse", "line": "line", "arrow": "rightArrow"}


def dark(color):
    c = hex_color(color or "")
    if not c:
        return False
    r, g, b = int(c[0:2], 16), int(c[2:4], 16), int(c[4:6], 16)
    return 0.299 * r + 0.587 * g + 0.114 * b < 128


def pick_layout(pkg, name):
    layouts = pkg.layouts()
    if not layouts:
        raise HandlerError("The presentation has no slide layouts")
    wanted = (name or "Title and Content").lower()
    for lname, part, _ in layouts:
        if lname.lower() == wanted:
            return part
    for lname, part, root in layouts:
        if root.get("type") == "obj":
            return part
    return layouts[min(1, len(layouts) - 1)][1]


def add_slide(pkg, definition):
    layout = pick_layout(pkg, definition.get("layout"))
    part = pkg.free_name("ppt/slides/slide%d.xml")
    pkg.put(part, b"")  # reserve the name
    pkg.relate(part, "slideLayout", layout)
    writer = SlideWriter()
    title_color = definition.get("title_color") or ("FFFFFF" if dark(definition.get("background_color")) else None)
    title = definition.get("title")
    title_xml = ""
    if title is not None:
        block = {"font_name": definition.get("title_font"), "color": title_color}
        title_xml = ('<p:sp><p:nvSpPr><p:cNvPr id="2" name="Title"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr>'
                     '<p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>%s</p:txBody></p:sp>' % paragraphs_xml([title], block))
    for key, value in (definition.get("placeholders") or {}).items():
        text = value if isinstance(value, str) else (value or {}).get("text", "")
        items = None if isinstance(value, str) else (value or {}).get("items")
        body = paragraphs_xml(items, {}, "bullet") if items else paragraphs_xml(str(text).split("\n"), {})
        sid = writer.new_id()
        writer.shapes.append('<p:sp><p:nvSpPr><p:cNvPr id="%d" name="Placeholder %s"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr>'
                             '<p:nvPr><p:ph idx="%s"/></p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>%s</p:txBody></p:sp>'
                             % (sid, esc(key), esc(key), body))
    for block in definition.get("content") or []:
        kind = block.get("type")
        if kind == "text":
            lines = str(block.get("text", "")).split("\n")
            writer.text_box(paragraphs_xml(lines, block), block, 457200 * max(1, len(lines)))
        elif kind in ("bullets", "numbered"):
            items = [str(i) for i in block.get("items") or []]
            writer.text_box(paragraphs_xml(items, block, "bullet" if kind == "bullets" else "numbered"), block,
                            457200 * max(1, len(items)))
        elif kind == "table":
            writer.table(block.get("headers"), block.get("rows"), block)
        elif kind == "chart":
            # Charts are written as their data table, titled.
            categories = block.get("categories") or []
            series = block.get("series") or []
            if block.get("chart_title"):
                writer.text_box(paragraphs_xml([block["chart_title"]], {"bold": True}), {}, 457200)
            headers = [""] + [s.get("name", "") for s in series]
            rows = [[c] + [str(s.get("values", [])[i]) if i < len(s.get("values", [])) else "" for s in series]
                    for i, c in enumerate(categories)]
            writer.table(headers, rows, block)
        elif kind == "shape":
            writer.text_box(paragraphs_xml(str(block.get("text", "")).split("\n"), block), block, 914400,
                            SHAPES.get(block.get("shape_type") or "rectangle", "rect"),
                            hex_color(block.get("fill_color") or ""), hex_color(block.get("border_color") or ""),
                            block.get("border_width"))
        elif kind == "image":
            path = block.get("path")
            if not path or not os.path.isfile(path):
                raise HandlerError("Image not found: %s" % path)
            extension = os.path.splitext(path)[1].lower().lstrip(".") or "png"
            media = pkg.free_name("ppt/media/image%d." + extension)
            with open(path, "rb") as f:
                pkg.put(media, f.read())
            pkg.default(extension, "image/jpeg" if extension in ("jpg", "jpeg") else "image/" + extension)
            writer.picture(pkg.relate(part, "image", media), block)
        else:
            raise HandlerError("Unknown content block type: %s" % kind)
    background = ""
    if hex_color(definition.get("background_color") or ""):
        background = '<p:bg><p:bgPr><a:solidFill><a:srgbClr val="%s"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>' % hex_color(
            definition["background_color"])
    pkg.put(part, ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<p:sld %s><p:cSld>%s<p:spTree>'
                   '<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>%s%s</p:spTree></p:cSld>'
                   '<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>') % (P_HEAD, background, title_xml, "".join(writer.shapes)))
    pkg.override(part, CT_SLIDE)
    rid = pkg.relate("ppt/presentation.xml", "slide", part)
    presentation = pkg.xml("ppt/presentation.xml")
    lst = presentation.find("p:sldIdLst", NS)
    if lst is None:
        lst = etree.Element(q("p:sldIdLst"))
        presentation.find("p:sldMasterIdLst", NS).addnext(lst)
    used = [int(s.get("id")) for s in lst] or [255]
    etree.SubElement(lst, q("p:sldId"), id=str(max(used) + 1), **{q("r:id"): rid})
    pkg.put("ppt/presentation.xml", presentation)
    if definition.get("notes"):
        set_notes(pkg, part, definition["notes"])
    return part


def notes_master(pkg):
    presentation = pkg.xml("ppt/presentation.xml")
    existing = pkg.targets("ppt/presentation.xml", "notesMaster")
    if existing:
        return list(existing.values())[0]
    part = pkg.free_name("ppt/notesMasters/notesMaster%d.xml")
    pkg.put(part, ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<p:notesMaster %s><p:cSld><p:spTree>'
                   '<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld>'
                   '<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" '
                   'accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/></p:notesMaster>') % P_HEAD)
    pkg.override(part, CT_NOTES_MASTER)
    themes = list(pkg.targets("ppt/presentation.xml", "theme").values())
    if themes:
        pkg.relate(part, "theme", themes[0])
    rid = pkg.relate("ppt/presentation.xml", "notesMaster", part)
    presentation = pkg.xml("ppt/presentation.xml")
    if presentation.find("p:notesMasterIdLst", NS) is None:
        lst = etree.Element(q("p:notesMasterIdLst"))
        etree.SubElement(lst, q("p:notesMasterId"), **{q("r:id"): rid})
        presentation.find("p:sldMasterIdLst", NS).addnext(lst)
    pkg.put("ppt/presentation.xml", presentation)
    return part


def set_notes(pkg, slide_part, text):
    body = paragraphs_xml(str(text).split("\n"), {})
    existing = list(pkg.targets(slide_part, "notesSlide").values())
    if existing:
        part = existing[0]
    else:
        part = pkg.free_name("ppt/notesSlides/notesSlide%d.xml")
        pkg.put(part, b"")
        pkg.relate(part, "notesMaster", notes_master(pkg))
        pkg.relate(part, "slide", slide_part)
        pkg.relate(slide_part, "notesSlide", part)
        pkg.override(part, CT_NOTES)
    pkg.put(part, ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<p:notes %s><p:cSld><p:spTree>'
                   '<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>'
                   '<p:sp><p:nvSpPr><p:cNvPr id="2" name="Notes"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr><p:ph type="body" idx="1"/></p:nvPr></p:nvSpPr>'
                   '<p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>%s</p:txBody></p:sp></p:spTree></p:cSld>'
                   '<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:notes>') % (P_HEAD, body))


def remove_slides(pkg):
    presentation = pkg.xml("ppt/presentation.xml")
    lst = presentation.find("p:sldIdLst", NS)
    targets = pkg.targets("ppt/presentation.xml", "slide")
    rels = pkg.rels("ppt/presentation.xml")
    for rid, part in targets.items():
        for notes in pkg.targets(part, "notesSlide").values():
            pkg.remove_part(notes)
        pkg.remove_part(part)
        for r in list(rels):
            if r.get("Id") == rid:
                rels.remove(r)
    if lst is not None:
        for s in list(lst):
            lst.remove(s)
    pkg.put("ppt/presentation.xml", presentation)
    pkg.put(Package.rels_name("ppt/presentation.xml"), rels)


def create(req):
    if req.get("template_path"):
        pkg = Package.open(req["template_path"])
        remove_slides(pkg)
    else:
        pkg = Package({name: text.encode("utf-8") for name, text in SKELETON.items()})
    if req.get("title"):
        core = pkg.xml("docProps/core.xml") if "docProps/core.xml" in pkg.parts else None
        if core is not None:
            for t in core.iter("{http://purl.org/dc/elements/1.1/}title"):
                t.text = req["title"]
            pkg.put("docProps/core.xml", core)
    slides = req.get("slides") or []
    for definition in slides:
        add_slide(pkg, definition)
    pkg.save(req["path"])
    return {"success": True, "path": req["path"], "slides": len(slides)}


def slide_at(pkg, number):
    slides = pkg.slide_parts()
    if number is None or number < 1 or number > len(slides):
        raise HandlerError("Slide %s out of range (presentation has %d slides)" % (number, len(slides)))
    return slides[number - 1]


def replace_text(pkg, part, find, replace):
    root = pkg.xml(part)
    count = 0
    for t in root.iter(q("a:t")):
        if t.text and find in t.text:
            count += t.text.count(find)
            t.text = t.text.replace(find, replace)
    if count:
        pkg.put(part, root)
    return count


def edit(req):
    pkg = Package.open(req["path"])
    results = []
    for op in req.get("operations") or []:
        kind = op["op_type"]
        if kind == "replace_text":
            if not op.get("find"):
                raise HandlerError("replace_text requires 'find'")
            parts = [slide_at(pkg, op["slide_number"])] if op.get("slide_number") else pkg.slide_parts()
            count = sum(replace_text(pkg, p, op["find"], op.get("replace") or "") for p in parts)
            results.append({"op_type": kind, "replacements": count})
        elif kind == "append_slide":
            lines = [l for l in str(op.get("text") or "").split("\n") if l]
            add_slide(pkg, {"title": op.get("title"), "content": [{"type": "bullets", "items": lines}] if lines else []})
            results.append({"op_type": kind, "slide_number": len(pkg.slide_parts())})
        elif kind == "set_notes":
            set_notes(pkg, slide_at(pkg, op.get("slide_number")), op.get("text") or "")
            results.append({"op_type": kind, "slide_number": op.get("slide_number")})
        else:
            raise HandlerError("Unknown operation: %s" % kind)
    pkg.save(req["path"])
    return {"success": True, "path": req["path"], "operations_applied": len(results), "results": results}


OPERATIONS = {"create": create, "read": read, "edit": edit}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in OPERATIONS:
        sys.stderr.write("usage: pptx_handler.py create|read|edit < request.json\n")
        return 2
    try:
        answer = OPERATIONS[sys.argv[1]](json.load(sys.stdin))
    except (HandlerError, KeyError, ValueError, TypeError, OSError, etree.XMLSyntaxError) as e:
        sys.stderr.write("%s\n" % (e if not isinstance(e, KeyError) else "missing field %s" % e))
        return 1
    sys.stdout.write(json.dumps(answer, ensure_ascii=False, default=str))
    return 0


if __name__ == "__main__":
    sys.exit(main())
