"""Writes the stand-in runtime's base classes from the SDK's own WebView2.h: for each interface
named on the command line, a class deriving from it whose every method, those of the interfaces
it extends included, answers E_NOTIMPL, with the list of the IIDs an object of it answers to.
The stand-in's classes derive from these and override what the program calls, so that their
vtables are the SDK's.

    python3 make_stubs.py WebView2.h OUT.h INTERFACE[:flags]...

With ":flags", the BOOL properties (get_X and put_X of one BOOL) are kept instead: put_X calls
put_flag("X", value) and get_X calls get_flag("X", &value), which the derived class defines.
"""

import re
import sys

sys.dont_write_bytecode = True

INTERFACE = re.compile(
    r'MIDL_INTERFACE\("[0-9A-Fa-f-]+"\)\s*(\w+)\s*:\s*public\s+(\w+)\s*\{\s*public:(.*?)\n\s*\};',
    re.S)
METHOD = re.compile(
    r"virtual\s+(?:/\*.*?\*/\s*)?(\w+)\s+STDMETHODCALLTYPE\s+(\w+)\s*\((.*?)\)\s*=\s*0;", re.S)
COMMENT = re.compile(r"/\*.*?\*/", re.S)


def read_interfaces(header):
    interfaces = {}
    for name, base, body in INTERFACE.findall(header):
        methods = []
        for result, method, params in METHOD.findall(body):
            if result != "HRESULT":
                sys.exit(f"make_stubs: {name}::{method} returns {result}, not HRESULT")
            params = " ".join(COMMENT.sub("", params).split())
            methods.append((method, params))
        interfaces[name] = (base, methods)
    return interfaces


def chain(interfaces, name):
    names = []
    while name != "IUnknown":
        if name not in interfaces:
            sys.exit(f"make_stubs: no interface {name} in the header")
        names.append(name)
        name = interfaces[name][0]
    return list(reversed(names))


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        interfaces = read_interfaces(f.read())
    out = ["// Written by testing/webview2_standin/make_stubs.py from the SDK's WebView2.h.",
           "#pragma once", "#include <windows.h>", "// clang-format off", "#include <objidl.h>",
           "#include <oaidl.h>", "#include <WebView2.h>", "// clang-format on", "",
           "#pragma GCC diagnostic push",
           '#pragma GCC diagnostic ignored "-Wunused-parameter"', "",
           "namespace morvik::standin {", ""]
    for spec in sys.argv[3:]:
        name, _, option = spec.partition(":")
        names = chain(interfaces, name)
        out.append(f"class NotImpl_{name} : public {name} {{")
        out.append(" public:")
        if option == "flags":
            out.append("  virtual HRESULT put_flag(const char* name, BOOL value) = 0;")
            out.append("  virtual HRESULT get_flag(const char* name, BOOL* value) = 0;")
        for part in names:
            for method, params in interfaces[part][1]:
                body = "return E_NOTIMPL;"
                flag = re.fullmatch(r"(get|put)_(\w+)", method)
                if option == "flags" and flag:
                    arg = re.fullmatch(r"BOOL\s*(\*?)\s*(\w+)", params)
                    if arg and (arg.group(1) == "*") == (flag.group(1) == "get"):
                        body = f'return {flag.group(1)}_flag("{flag.group(2)}", {arg.group(2)});'
                out.append(f"  HRESULT STDMETHODCALLTYPE {method}({params}) override {{ {body} }}")
        out.append("  static bool answers(REFIID riid) {")
        tests = " ||\n           ".join(f"IsEqualIID(riid, IID_{n})" for n in ["IUnknown"] + names)
        out.append(f"    return {tests};")
        out.append("  }")
        out.append("};")
        out.append("")
    out += ["}  // namespace morvik::standin", "", "#pragma GCC diagnostic pop", ""]
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
