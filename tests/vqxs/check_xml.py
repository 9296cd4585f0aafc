#!/usr/bin/python3
"""Parses every N.xml of a folder with Python's XML parser and prints what it found, one line per
file: the namespace declarations, the root's tag, attributes and text, and its children (processing
instructions as PI(target data)). A file that is not strict UTF-8 or not well-formed XML prints an
error line and makes the exit status 1."""
import io
import os
import sys
import xml.etree.ElementTree as ET


def describe(path):
    data = open(path, "rb").read()
    data.decode("utf-8", "strict")
    namespaces = [ns for _, ns in ET.iterparse(io.BytesIO(data), events=("start-ns",))]
    parser = ET.XMLParser(target=ET.TreeBuilder(insert_pis=True))
    parser.feed(data)
    root = parser.close()
    children = []
    for c in root:
        if c.tag is ET.ProcessingInstruction:
            children.append("PI(%s)" % c.text)
        else:
            children.append(c.tag)
    return "ns=%r root=%s attrs=%r text=%r children=%r" % (namespaces, root.tag, sorted(root.attrib.items()),
                                                            root.text, children)


def main():
    folder = sys.argv[1]
    status = 0
    names = sorted((f for f in os.listdir(folder) if f.endswith(".xml")), key=lambda f: int(f[:-4]))
    for name in names:
        try:
            print("%s: %s" % (name, describe(os.path.join(folder, name))))
        except Exception as e:  # any parse or decoding failure is the finding
            print("%s: ERROR %s" % (name, e))
            status = 1
    sys.exit(status)


if __name__ == "__main__":
    main()
