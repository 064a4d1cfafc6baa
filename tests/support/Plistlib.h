#pragma once
// A property-list file as Python's plistlib reads it, one line per key of the top dictionary in key
// order: "<key> <value>", each value with its kind ("int:-3", "real:0.5", "bool:True", "str:'x'",
// "data:00ff", "date:2020-05-06T07:08:09", "[...]", "{k=...}"). Empty with the reason when plistlib
// refuses the file or its top is not a dictionary.
#include <string>

#include "support/ChildProcess.h"

namespace testsupport {

inline std::string plistlibDump(const std::string& path) {
  static const char* script = R"(
import datetime, plistlib, sys
def show(v):
    if isinstance(v, bool): return "bool:" + str(v)
    if isinstance(v, int): return "int:" + str(v)
    if isinstance(v, float): return "real:" + repr(v)
    if isinstance(v, str): return "str:" + repr(v)
    if isinstance(v, bytes): return "data:" + v.hex()
    if isinstance(v, datetime.datetime): return "date:" + v.isoformat()
    if isinstance(v, list): return "[" + ", ".join(show(x) for x in v) + "]"
    if isinstance(v, dict): return "{" + ", ".join(k + "=" + show(v[k]) for k in sorted(v)) + "}"
    return "?" + repr(v)
with open(sys.argv[1], "rb") as f:
    top = plistlib.load(f)
if not isinstance(top, dict): sys.exit("not a dictionary")
for key in sorted(top): print(key, show(top[key]))
)";
  const auto result = runProcess({"python3", "-c", script, path});
  if (!result.exitedWith(0)) return "";
  return result.out;
}

}  // namespace testsupport
