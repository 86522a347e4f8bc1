"""Reads "<hex> <category> ..." lines (qo_capp_tool unicode) and prints, as
one JSON object, the code points whose general category Python's unicodedata
gives otherwise, among those it assigns."""
import json
import sys
import unicodedata

differ = []
count = 0
for line in sys.stdin:
    hex_cp, category = line.split()[:2]
    ours = unicodedata.category(chr(int(hex_cp, 16)))
    if ours == "Cn":
        continue
    count += 1
    if ours != category:
        differ.append({"cp": hex_cp, "icu": category, "python": ours})
print(json.dumps({"count": count, "differ": differ[:20], "differ_count": len(differ),
                  "unidata": unicodedata.unidata_version}))
