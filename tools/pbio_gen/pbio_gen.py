#!/usr/bin/python3
"""Generates the library's message classes from .proto message tables.

Reads a FileDescriptorSet written by
  protoc --descriptor_set_out=SET --include_imports -I DIR FILE.proto...
and writes, for each named .proto file, FILE.pbio.h and FILE.pbio.cc: one
class per message, a typed view over one object of the schema object model
(base quendalith::pbio::lib::PbioProtoBase). Every accessor is one or two
calls into the object model; rendering to JSON lives in the .cc.

Usage: pbio_gen.py --descriptor_set SET --out_dir DIR --include_prefix P
                   [--dependency_prefix Q] FILE.proto...
The package a.b maps to the C++ namespace pbio_temporary::a::b; a nested
message or enum Outer.Inner becomes Outer_Inner, a map entry type
Outer_FooEntry_DoNotUse.
"""

import argparse
import os
import sys

from google.protobuf import descriptor_pb2

FD = descriptor_pb2.FieldDescriptorProto

# proto type -> (object model family, C++ type, JSON kind)
SCALARS = {
    FD.TYPE_DOUBLE: ("Double", "double", "double"),
    FD.TYPE_FLOAT: ("Float", "float", "double"),
    FD.TYPE_INT64: ("Int64", "std::int64_t", "signed"),
    FD.TYPE_UINT64: ("Uint64", "std::uint64_t", "unsigned"),
    FD.TYPE_INT32: ("Int32", "std::int32_t", "signed"),
    FD.TYPE_FIXED64: ("Fixed64", "std::uint64_t", "unsigned"),
    FD.TYPE_FIXED32: ("Fixed32", "std::uint32_t", "unsigned"),
    FD.TYPE_BOOL: ("Bool", "bool", "bool"),
    FD.TYPE_UINT32: ("Uint32", "std::uint32_t", "unsigned"),
    FD.TYPE_SFIXED32: ("Sfixed32", "std::int32_t", "signed"),
    FD.TYPE_SFIXED64: ("Sfixed64", "std::int64_t", "signed"),
    FD.TYPE_SINT32: ("Sint32", "std::int32_t", "signed"),
    FD.TYPE_SINT64: ("Sint64", "std::int64_t", "signed"),
}

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
    "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
    "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
    "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
    "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
    "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
    "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
    "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
}

LIB = "::quendalith::pbio::lib"
ACCESS = LIB + "::access"


class GenError(Exception):
    pass


class Types:
    """Every message and enum of the set: proto full name -> C++ names."""

    def __init__(self, fds):
        self.messages = {}  # ".pkg.A.B" -> (namespace, flat name, DescriptorProto)
        self.enums = {}  # ".pkg.A.E" -> (namespace, flat name)
        for f in fds.file:
            ns = namespace_of(f.package)
            prefix = "." + f.package if f.package else ""
            for m in f.message_type:
                self._add_message(ns, prefix, "", m)
            for e in f.enum_type:
                self.enums[prefix + "." + e.name] = (ns, e.name)

    def _add_message(self, ns, proto_prefix, flat_prefix, m):
        full = proto_prefix + "." + m.name
        flat = flat_prefix + m.name
        if m.options.map_entry:
            flat += "_DoNotUse"
        self.messages[full] = (ns, flat, m)
        for e in m.enum_type:
            self.enums[full + "." + e.name] = (ns, flat + "_" + e.name)
        for nested in m.nested_type:
            self._add_message(ns, full, flat + "_", nested)

    def message(self, name):
        if name not in self.messages:
            raise GenError("unknown message type " + name)
        ns, flat, m = self.messages[name]
        return "::" + ns + "::" + flat, m

    def enum(self, name):
        if name not in self.enums:
            raise GenError("unknown enum type " + name)
        ns, flat = self.enums[name]
        return "::" + ns + "::" + flat


def namespace_of(package):
    parts = ["pbio_temporary"] + [p for p in package.split(".") if p]
    return "::".join(parts)


def stem_of(name):
    return name + "_" if name in CPP_KEYWORDS else name


class Field:
    """One field with everything the templates need."""

    def __init__(self, types, fd, oneof_members):
        self.fd = fd
        self.name = fd.name
        self.stem = stem_of(fd.name)
        self.number = fd.number
        self.repeated = fd.label == FD.LABEL_REPEATED
        self.oneof_members = oneof_members  # field numbers of its group, or None
        self.map_entry = None
        t = fd.type
        if t == FD.TYPE_GROUP:
            raise GenError("groups are not supported: field " + fd.name)
        if t == FD.TYPE_MESSAGE:
            cpp, m = types.message(fd.type_name)
            self.kind = "message"
            self.cpp = cpp
            if m.options.map_entry:
                self.kind = "map"
                self.map_entry = m
                by_number = {f.number: f for f in m.field}
                self.key = Field(types, by_number[1], None)
                self.value = Field(types, by_number[2], None)
                self.entry_cpp = cpp
        elif t == FD.TYPE_ENUM:
            self.kind = "enum"
            self.family = "Int32"
            self.cpp = types.enum(fd.type_name)
            self.json = "signed"
        elif t == FD.TYPE_STRING:
            self.kind = "string"
            self.cpp = "std::string_view"
        elif t == FD.TYPE_BYTES:
            self.kind = "bytes"
            self.cpp = LIB + "::ByteSpan"
        else:
            self.kind = "scalar"
            self.family, self.cpp, self.json = SCALARS[t]

    @property
    def scalar_like(self):
        return self.kind in ("scalar", "enum")

    def stored(self, expr):
        """The value as the object model's add function takes it."""
        if self.kind == "enum":
            return "static_cast<std::int32_t>(%s)" % expr
        if self.cpp == "bool":
            return "static_cast<std::uint8_t>(%s ? 1 : 0)" % expr
        return expr

    def loaded(self, expr):
        if self.kind == "enum":
            return "static_cast<%s>(%s)" % (self.cpp, expr)
        if self.cpp == "bool":
            return "(%s) != 0" % expr
        return expr

    def json_value(self, expr):
        """A C++ expression of the JSON value of one element."""
        if self.kind == "enum" or (self.kind == "scalar" and self.json == "signed"):
            return "static_cast<std::int64_t>(%s)" % expr
        if self.kind == "scalar" and self.json == "unsigned":
            return "static_cast<std::uint64_t>(%s)" % expr
        if self.kind == "scalar" and self.json == "double":
            return "static_cast<double>(%s)" % expr
        if self.kind == "scalar":
            return "static_cast<bool>(%s)" % expr
        if self.kind == "string":
            return "%s::Json(%s::Json::string_t(%s))" % (LIB, LIB, expr)
        if self.kind == "bytes":
            return LIB + "::detail::ToHex(%s)" % expr
        raise GenError("no JSON value for " + self.name)

    def text_value(self, expr):
        """A C++ expression of the JSON text of one element."""
        if self.kind == "enum" or (self.kind == "scalar" and self.json == "signed"):
            return "%s::JsonNumber(static_cast<std::int64_t>(%s))" % (LIB, expr)
        if self.kind == "scalar" and self.json == "unsigned":
            return "%s::JsonNumber(static_cast<std::uint64_t>(%s))" % (LIB, expr)
        if self.kind == "scalar" and self.json == "double":
            return "%s::JsonNumber(static_cast<double>(%s))" % (LIB, expr)
        if self.kind == "scalar":
            return "%s::JsonBool(static_cast<bool>(%s))" % (LIB, expr)
        if self.kind == "string":
            return "%s::JsonString(%s)" % (LIB, expr)
        if self.kind == "bytes":
            return "%s::JsonString(%s::detail::ToHex(%s))" % (LIB, LIB, expr)
        raise GenError("no JSON text for " + self.name)

    def map_text_value(self, expr):
        """JSON text of a map value, as map_json_value renders it."""
        if self.kind == "bytes":
            return ACCESS + "::BytesAsNumbersText(%s)" % expr
        if self.kind == "message":
            return ACCESS + "::NestedText(%s, depth + 1, redact)" % expr
        return self.text_value(expr)

    def map_json_value(self, expr):
        """JSON value of a map value: bytes become arrays of numbers."""
        if self.kind == "bytes":
            return ACCESS + "::BytesAsNumbers(%s)" % expr
        if self.kind == "message":
            # Entries are a level of their own: the value sits two below.
            return ACCESS + "::Nested(%s, depth + 1)" % expr
        return self.json_value(expr)

    def getter_type(self):
        return self.cpp

    def setter_type(self):
        return self.cpp


class Message:
    def __init__(self, types, ns, flat, proto, file_messages):
        self.ns = ns
        self.flat = flat
        self.proto = proto
        groups = {}
        for fd in proto.field:
            if fd.HasField("oneof_index"):
                groups.setdefault(fd.oneof_index, []).append(fd.number)
        self.fields = []
        for fd in sorted(proto.field, key=lambda f: f.number):
            members = sorted(groups[fd.oneof_index]) if fd.HasField("oneof_index") else None
            self.fields.append(Field(types, fd, members))
        self.known = [f.number for f in self.fields]
        self.aliases = []  # (alias, flat) of nested messages and enums
        for nested in proto.nested_type:
            suffix = "_DoNotUse" if nested.options.map_entry else ""
            self.aliases.append((nested.name, flat + "_" + nested.name + suffix))
        for e in proto.enum_type:
            self.aliases.append((e.name, flat + "_" + e.name))


def collect(types, f):
    """Messages (flattened, outer before inner) and enums of one file."""
    ns = namespace_of(f.package)
    messages, enums = [], []

    def walk(m, flat_prefix):
        flat = flat_prefix + m.name + ("_DoNotUse" if m.options.map_entry else "")
        messages.append(Message(types, ns, flat, m, messages))
        for e in m.enum_type:
            enums.append((flat + "_" + e.name, flat + "_" + e.name + "_", e))
        for nested in m.nested_type:
            walk(nested, flat + "_")

    for e in f.enum_type:
        enums.append((e.name, "", e))
    for m in f.message_type:
        walk(m, "")
    return ns, messages, enums


class Writer:
    def __init__(self):
        self.lines = []

    def __call__(self, text=""):
        self.lines.append(text)

    def text(self):
        return "\n".join(self.lines) + "\n"


def declare_accessors(w, f):
    n, s = f.stem, f.name
    if f.kind == "map":
        k, v = f.key, f.value
        vget = v.cpp
        w("  // map<%s, %s> %s = %d" % (k.cpp, v.cpp, s, f.number))
        w("  [[nodiscard]] ::quendalith::Result<std::pair<%s, %s>> %s_at_index(std::uint32_t index) const;"
          % (k.cpp, vget, n))
        w("  ::quendalith::qsl::unordered_map<%s, %s> %s_as_map() const;" % (k.cpp, vget, n))
        w("  std::uint32_t %s_size() const;" % n)
        if v.kind == "message":
            w("  %s %s_append(%s key) const;" % (v.cpp, n, k.cpp))
        else:
            w("  void %s_append(%s key, %s value) const;" % (n, k.cpp, v.cpp))
        w("  void clear_%s() const;" % n)
        return
    if f.repeated:
        w("  // repeated %s = %d" % (s, f.number))
        if f.kind == "message":
            w("  ::quendalith::qsl::vector<%s> %s() const;" % (f.cpp, n))
            w("  %s %s(std::uint32_t index) const;" % (f.cpp, n))
            w("  std::uint32_t %s_size() const;" % n)
            w("  %s append_%s() const;" % (f.cpp, n))
        else:
            w("  ::quendalith::qsl::vector<%s> %s() const;" % (f.cpp, n))
            w("  %s %s(std::uint32_t index) const;" % (f.cpp, n))
            w("  std::uint32_t %s_size() const;" % n)
            w("  void add_%s(%s value) const;" % (n, f.cpp))
        w("  void clear_%s() const;" % n)
        return
    w("  // optional %s = %d%s" % (s, f.number, " (oneof)" if f.oneof_members else ""))
    if f.kind == "message":
        w("  std::optional<%s> %s() const;" % (f.cpp, n))
        w("  bool has_%s() const;" % n)
        w("  %s add_%s() const;" % (f.cpp, n))
    else:
        w("  %s %s() const;" % (f.cpp, n))
        w("  void set_%s(%s value) const;" % (n, f.cpp))
        w("  bool has_%s() const;" % n)
    w("  void clear_%s() const;" % n)


def clear_group(f):
    """Statements that clear the field, or its whole oneof group."""
    numbers = f.oneof_members or [f.number]
    return " ".join("Pbio_ClearField(object_, %d);" % num for num in numbers)


def define_accessors(w, cls, f):
    n, num = f.stem, f.number
    if f.kind == "map":
        k, v = f.key, f.value
        pair = "std::pair<%s, %s>" % (k.cpp, v.cpp)
        w("inline ::quendalith::Result<%s> %s::%s_at_index(std::uint32_t index) const {" % (pair, cls, n))
        w("  %s entry(%s::IndexObject(object_, %d, index));" % (f.entry_cpp, ACCESS, num))
        w("  if (!entry.has_key()) return ::quendalith::MakeError(\"Entry is missing the key field\");")
        w("  if (!entry.has_value()) return ::quendalith::MakeError(\"Entry is missing the value field\");")
        value = "*entry.value()" if v.kind == "message" else "entry.value()"
        w("  return %s(entry.key(), %s);" % (pair, value))
        w("}")
        w("inline ::quendalith::qsl::unordered_map<%s, %s> %s::%s_as_map() const {" % (k.cpp, v.cpp, cls, n))
        w("  ::quendalith::qsl::unordered_map<%s, %s> map;" % (k.cpp, v.cpp))
        w("  const std::uint32_t size = %s_size();" % n)
        w("  map.reserve(size);")
        w("  // Entries by position without a bounds check each: the count is known.")
        w("  for (std::uint32_t i = 0; i < size; ++i) {")
        w("    %s entry(Pbio_IndexObject(object_, %d, i));" % (f.entry_cpp, num))
        w("    if (entry.has_key() && entry.has_value()) map.insert_or_assign(entry.key(), %s);" % value)
        w("  }")
        w("  return map;")
        w("}")
        w("inline std::uint32_t %s::%s_size() const { return %s::ObjectCount(object_, %d); }"
          % (cls, n, ACCESS, num))
        if v.kind == "message":
            w("inline %s %s::%s_append(%s key) const {" % (v.cpp, cls, n, k.cpp))
            w("  %s entry(%s::AppendObject(object_, %d));" % (f.entry_cpp, ACCESS, num))
            w("  entry.set_key(key);")
            w("  return entry.add_value();")
            w("}")
        else:
            w("inline void %s::%s_append(%s key, %s value) const {" % (cls, n, k.cpp, v.cpp))
            w("  %s entry(%s::AppendObject(object_, %d));" % (f.entry_cpp, ACCESS, num))
            w("  entry.set_key(key);")
            w("  entry.set_value(value);")
            w("}")
        w("inline void %s::clear_%s() const { %s::ClearField(object_, %d); }" % (cls, n, ACCESS, num))
        return

    if f.repeated:
        if f.kind == "message":
            w("inline ::quendalith::qsl::vector<%s> %s::%s() const {" % (f.cpp, cls, n))
            w("  return %s::MessageList<%s>(object_, %d);" % (ACCESS, f.cpp, num))
            w("}")
            w("inline %s %s::%s(std::uint32_t index) const {" % (f.cpp, cls, n))
            w("  return %s(%s::IndexObject(object_, %d, index));" % (f.cpp, ACCESS, num))
            w("}")
            w("inline std::uint32_t %s::%s_size() const { return %s::ObjectCount(object_, %d); }"
              % (cls, n, ACCESS, num))
            w("inline %s %s::append_%s() const {" % (f.cpp, cls, n))
            w("  return %s(%s::AppendObject(object_, %d));" % (f.cpp, ACCESS, num))
            w("}")
        elif f.kind in ("string", "bytes"):
            lst = "TextList" if f.kind == "string" else "BytesList"
            w("inline ::quendalith::qsl::vector<%s> %s::%s() const {" % (f.cpp, cls, n))
            w("  return %s::%s(object_, %d);" % (ACCESS, lst, num))
            w("}")
            w("inline %s %s::%s(std::uint32_t index) const {" % (f.cpp, cls, n))
            if f.kind == "string":
                w("  return %s::Text(%s::IndexBytes(object_, %d, index));" % (ACCESS, ACCESS, num))
            else:
                w("  return %s::IndexBytes(object_, %d, index);" % (ACCESS, num))
            w("}")
            w("inline std::uint32_t %s::%s_size() const { return %s::BytesCount(object_, %d); }"
              % (cls, n, ACCESS, num))
            arg = "%s::AsBytes(value)" % ACCESS if f.kind == "string" else "value"
            w("inline void %s::add_%s(%s value) const { %s::AddBytes(object_, %d, %s); }"
              % (cls, n, f.cpp, ACCESS, num, arg))
        else:
            fam = f.family
            w("inline ::quendalith::qsl::vector<%s> %s::%s() const {" % (f.cpp, cls, n))
            w("  return %s::List<%s>(object_, %d, &Pbio_Get%sCount, &Pbio_Index%s);"
              % (ACCESS, f.cpp, num, fam, fam))
            w("}")
            w("inline %s %s::%s(std::uint32_t index) const {" % (f.cpp, cls, n))
            w("  return object_ == nullptr ? %s{} : %s;"
              % (f.cpp, f.loaded("Pbio_Index%s(object_, %d, index)" % (fam, num))))
            w("}")
            w("inline std::uint32_t %s::%s_size() const {" % (cls, n))
            w("  return object_ == nullptr ? 0 : Pbio_Get%sCount(object_, %d);" % (fam, num))
            w("}")
            w("inline void %s::add_%s(%s value) const {" % (cls, n, f.cpp))
            w("  if (object_ != nullptr) Pbio_Add%s(object_, %d, %s);" % (fam, num, f.stored("value")))
            w("}")
        w("inline void %s::clear_%s() const { %s::ClearField(object_, %d); }" % (cls, n, ACCESS, num))
        return

    if f.kind == "message":
        w("inline std::optional<%s> %s::%s() const {" % (f.cpp, cls, n))
        w("  Pbio_Object* object = %s::ObjectIfPresent(object_, %d);" % (ACCESS, num))
        w("  if (object == nullptr) return std::nullopt;")
        w("  return %s(object);" % f.cpp)
        w("}")
        w("inline bool %s::has_%s() const { return %s::ObjectCount(object_, %d) > 0; }"
          % (cls, n, ACCESS, num))
        w("inline %s %s::add_%s() const {" % (f.cpp, cls, n))
        w("  if (object_ == nullptr) return %s(nullptr);" % f.cpp)
        w("  %s" % clear_group(f))
        w("  return %s(Pbio_AddNewObject(object_, %d));" % (f.cpp, num))
        w("}")
    elif f.kind in ("string", "bytes"):
        if f.kind == "string":
            w("inline std::string_view %s::%s() const { return %s::Text(%s::Bytes(object_, %d)); }"
              % (cls, n, ACCESS, ACCESS, num))
            arg = "%s::AsBytes(value)" % ACCESS
        else:
            w("inline %s %s::%s() const { return %s::Bytes(object_, %d); }"
              % (f.cpp, cls, n, ACCESS, num))
            arg = "value"
        w("inline void %s::set_%s(%s value) const {" % (cls, n, f.cpp))
        w("  if (object_ == nullptr) return;")
        w("  %s" % clear_group(f))
        w("  %s::AddBytes(object_, %d, %s);" % (ACCESS, num, arg))
        w("}")
        w("inline bool %s::has_%s() const { return %s::BytesCount(object_, %d) > 0; }"
          % (cls, n, ACCESS, num))
    else:
        fam = f.family
        w("inline %s %s::%s() const {" % (f.cpp, cls, n))
        w("  return object_ == nullptr ? %s{} : %s;"
          % (f.cpp, f.loaded("Pbio_Get%s(object_, %d)" % (fam, num))))
        w("}")
        w("inline void %s::set_%s(%s value) const {" % (cls, n, f.cpp))
        w("  if (object_ == nullptr) return;")
        w("  %s" % clear_group(f))
        w("  Pbio_Add%s(object_, %d, %s);" % (fam, num, f.stored("value")))
        w("}")
        w("inline bool %s::has_%s() const {" % (cls, n))
        w("  return object_ != nullptr && Pbio_Get%sCount(object_, %d) > 0;" % (fam, num))
        w("}")
    w("inline void %s::clear_%s() const { %s::ClearField(object_, %d); }" % (cls, n, ACCESS, num))


def define_to_json(w, msg, json_objects):
    cls = msg.flat
    w("void %s::ToJson(%s::Json& out, std::uint32_t depth) const {" % (cls, LIB))
    w("  (void)depth;")
    if json_objects:
        w("  if (out.is_null()) out = %s::Json::object();" % LIB)
    for f in msg.fields:
        n, key = f.stem, '"%s"' % f.name
        if f.kind == "map":
            k, v = f.key, f.value
            levels = 2 if v.kind == "message" else 1
            w("  if (std::uint32_t size = %s_size(); size > 0 && %s::TooDeep(depth, %d)) {"
              % (n, ACCESS, levels))
            w("    %s::AppendHex(%s::ArrayAt(out, %s), object_, %d);" % (ACCESS, LIB, key, f.number))
            w("  } else if (size > 0) {")
            w("    %s::Json map = %s::Json::object();" % (LIB, LIB))
            w("    for (std::uint32_t i = 0; i < size; ++i) {")
            w("      %s entry(Pbio_IndexObject(object_, %d, i));" % (f.entry_cpp, f.number))
            w("      bool has_key = entry.has_key();")
            w("      bool has_value = entry.has_value();")
            value = "*entry.value()" if v.kind == "message" else "entry.value()"
            w("      if (has_key && has_value) {")
            w("        map[%s::MemberKeyText(entry.key())] = %s;" % (ACCESS, v.map_json_value(value)))
            w("        continue;")
            w("      }")
            w("      %s::Json malformed = %s::Json::object();" % (LIB, LIB))
            w("      malformed[\"index\"] = static_cast<std::uint64_t>(i);")
            w("      if (has_key) malformed[\"key\"] = %s::KeyText(entry.key());" % ACCESS)
            w("      if (has_value) malformed[\"value\"] = %s;" % v.map_json_value(value))
            w("      %s::ArrayAt(map, \"_malformed_entries\").push_back(std::move(malformed));" % LIB)
            w("    }")
            w("    %s::AsObject(out)[%s] = std::move(map);" % (LIB, key))
            w("  }")
        elif f.repeated and f.kind == "message":
            w("  if (std::uint32_t size = %s_size(); size > 0) {" % n)
            w("    %s::Json& array = %s::ArrayAt(out, %s);" % (LIB, LIB, key))
            w("    if (%s::TooDeep(depth, 1)) {" % ACCESS)
            w("      %s::AppendHex(array, object_, %d);" % (ACCESS, f.number))
            w("    } else {")
            w("      for (std::uint32_t i = 0; i < size; ++i) array.push_back(%s::Nested(%s(i), depth));"
              % (ACCESS, n))
            w("    }")
            w("  }")
        elif f.repeated:
            w("  if (std::uint32_t size = %s_size(); size > 0) {" % n)
            w("    %s::Json& array = %s::ArrayAt(out, %s);" % (LIB, LIB, key))
            w("    for (std::uint32_t i = 0; i < size; ++i) array.push_back(%s);"
              % f.json_value("%s(i)" % n))
            w("  }")
        elif f.kind == "message":
            w("  if (has_%s()) {" % n)
            w("    %s::AsObject(out)[%s] = %s::TooDeep(depth, 1) ? %s::SingularHex(object_, %d)" % (LIB, key, ACCESS, ACCESS, f.number))
            w("                                    : %s::Nested(*%s(), depth);" % (ACCESS, n))
            w("  }")
        else:
            w("  if (has_%s()) %s::AsObject(out)[%s] = %s;" % (n, LIB, key, f.json_value("%s()" % n)))
    w("  UnknownFieldsToJson(out, UnknownFieldIds(), depth);")
    w("}")


def define_to_text(w, msg, json_objects):
    """ToJsonText: what ToJson renders, written as text without a tree."""
    cls = msg.flat
    w("::quendalith::qsl::string %s::ToJsonText(std::uint32_t depth, %s::JsonRedact redact) const {"
      % (cls, LIB))
    w("  %s::JsonObjectText out(redact);" % LIB)
    for f in msg.fields:
        n, key = f.stem, '"%s"' % f.name
        if f.kind == "map":
            k, v = f.key, f.value
            levels = 2 if v.kind == "message" else 1
            value = "*entry.value()" if v.kind == "message" else "entry.value()"
            w("  if (std::uint32_t size = %s_size(); size > 0 && %s::TooDeep(depth, %d)) {"
              % (n, ACCESS, levels))
            w("    %s::JsonArrayText hex;" % LIB)
            w("    %s::AppendHexText(hex, object_, %d);" % (ACCESS, f.number))
            w("    out.Put(%s, hex.Finish());" % key)
            w("  } else if (size > 0) {")
            w("    %s::JsonObjectText map(redact);" % LIB)
            w("    %s::JsonArrayText malformed_entries;" % LIB)
            w("    for (std::uint32_t i = 0; i < size; ++i) {")
            w("      %s entry(Pbio_IndexObject(object_, %d, i));" % (f.entry_cpp, f.number))
            w("      bool has_key = entry.has_key();")
            w("      bool has_value = entry.has_value();")
            w("      if (has_key && has_value) {")
            w("        map.Put(%s::MemberKeyText(entry.key()), %s);" % (ACCESS, v.map_text_value(value)))
            w("        continue;")
            w("      }")
            w("      %s::JsonObjectText malformed(redact);" % LIB)
            w("      malformed.Put(\"index\", %s::JsonNumber(static_cast<std::uint64_t>(i)));" % LIB)
            w("      if (has_key) malformed.Put(\"key\", %s::JsonString(%s::KeyText(entry.key())));"
              % (LIB, ACCESS))
            w("      if (has_value) malformed.Put(\"value\", %s);" % v.map_text_value(value))
            w("      malformed_entries.Add(malformed.Finish(false));")
            w("    }")
            w("    if (!malformed_entries.empty()) {")
            w("      map.Put(\"_malformed_entries\", malformed_entries.Finish());")
            w("    }")
            w("    out.Put(%s, map.Finish(false));" % key)
            w("  }")
        elif f.repeated:
            w("  if (std::uint32_t size = %s_size(); size > 0) {" % n)
            w("    %s::JsonArrayText array;" % LIB)
            if f.kind == "message":
                w("    if (%s::TooDeep(depth, 1)) {" % ACCESS)
                w("      %s::AppendHexText(array, object_, %d);" % (ACCESS, f.number))
                w("    } else {")
                w("      for (std::uint32_t i = 0; i < size; ++i) {")
                w("        array.Add(%s::NestedText(%s(i), depth, redact));" % (ACCESS, n))
                w("      }")
                w("    }")
            else:
                w("    for (std::uint32_t i = 0; i < size; ++i) array.Add(%s);"
                  % f.text_value("%s(i)" % n))
            w("    out.Put(%s, array.Finish());" % key)
            w("  }")
        elif f.kind == "message":
            w("  if (has_%s()) {" % n)
            w("    out.Put(%s, %s::TooDeep(depth, 1) ? %s::SingularHexText(object_, %d)"
              % (key, ACCESS, ACCESS, f.number))
            w("                                : %s::NestedText(*%s(), depth, redact));" % (ACCESS, n))
            w("  }")
        else:
            w("  if (has_%s()) out.Put(%s, %s);" % (n, key, f.text_value("%s()" % n)))
    w("  UnknownFieldsToText(out, UnknownFieldIds(), depth);")
    w("  return out.Finish(%s);" % ("false" if json_objects else "true"))
    w("}")


def generate(fds, types, f, include_prefix, dependency_prefix, wanted, json_objects=False):
    base = os.path.splitext(os.path.basename(f.name))[0]
    header_name = include_prefix + base + ".pbio.h"
    guard = "PBIO_GEN_" + "".join(c.upper() if c.isalnum() else "_" for c in header_name) + "_"
    ns, messages, enums = collect(types, f)
    banner = "// Generated by tools/pbio_gen from %s; do not edit." % os.path.basename(f.name)

    h = Writer()
    h(banner)
    h("#ifndef " + guard)
    h("#define " + guard)
    h()
    h("#include <cstdint>")
    h("#include <optional>")
    h("#include <string_view>")
    h("#include <utility>")
    h()
    h('#include "foundations/qsl_containers.h"')
    h('#include "foundations/result.h"')
    h('#include "schema_object/pbio_message_access.h"')
    h('#include "schema_object/pbio_proto_base.h"')
    for dep in f.dependency:
        prefix = include_prefix if os.path.basename(dep) in wanted else dependency_prefix
        h('#include "%s%s.pbio.h"' % (prefix, os.path.splitext(os.path.basename(dep))[0]))
    h()
    h("namespace %s {" % ns)
    h()
    for flat, value_prefix, e in enums:
        h("enum %s : std::int32_t {" % flat)
        for v in e.value:
            h("  %s%s = %d," % (value_prefix, v.name, v.number))
        h("};")
        h()
    for m in messages:
        h("class %s;" % m.flat)
    h()
    for m in messages:
        h("class %s : public %s::PbioProtoBase {" % (m.flat, LIB))
        h(" public:")
        for alias, flat in m.aliases:
            h("  using %s = %s;" % (alias, flat))
        h("  explicit %s(Pbio_Object* object) : PbioProtoBase(object) {}" % m.flat)
        h("  // A view that reads as empty and ignores writes; safe to share.")
        h("  static %s EmptyDefault() { return %s(nullptr); }" % (m.flat, m.flat))
        h()
        for fld in m.fields:
            declare_accessors(h, fld)
        h()
        h("  // Distinct field numbers present that this message does not declare.")
        h("  ::quendalith::qsl::vector<std::uint32_t> UnknownFieldIds() const;")
        h("  void ToJson(%s::Json& out) const { ToJson(out, 0); }" % LIB)
        h("  // As ToJson, for a message nested depth levels deep.")
        h("  void ToJson(%s::Json& out, std::uint32_t depth) const;" % LIB)
        h("  // ToJson's rendering printed as DumpCompactAscii prints it, written")
        h("  // straight as text; the values of members named as `redact` says are")
        h("  // replaced. No tree is built: running out of memory only throws.")
        h("  ::quendalith::qsl::string ToJsonText(std::uint32_t depth = 0,")
        h("                                       %s::JsonRedact redact = nullptr) const;" % LIB)
        h("  // One line of compact ASCII JSON; \"%s\" for an empty message." % ("{}" if json_objects else "null"))
        h("  ::quendalith::qsl::string DebugString() const;")
        if m.known:
            h()
            h(" private:")
            h("  static constexpr std::uint32_t kKnownFieldIds[] = {%s};"
              % ", ".join(str(x) for x in m.known))
        h("};")
        h()
        h("inline void to_json(%s::Json& out, const %s& message) { message.ToJson(out); }"
          % (LIB, m.flat))
        h()
    for m in messages:
        for fld in m.fields:
            define_accessors(h, m.flat, fld)
        h()
    h("}  // namespace %s" % ns)
    h()
    h("#endif  // " + guard)

    c = Writer()
    c(banner)
    c('#include "%s"' % header_name)
    c()
    c("namespace %s {" % ns)
    for m in messages:
        c()
        c("::quendalith::qsl::vector<std::uint32_t> %s::UnknownFieldIds() const {" % m.flat)
        if m.known:
            c("  return %s::UnknownFieldIdsOf(*this, kKnownFieldIds);" % LIB)
        else:
            c("  return %s::UnknownFieldIdsOf(*this);" % LIB)
        c("}")
        c()
        define_to_json(c, m, json_objects)
        c()
        define_to_text(c, m, json_objects)
        c()
        c("::quendalith::qsl::string %s::DebugString() const { return ToJsonText(); }" % m.flat)
    c()
    c("}  // namespace %s" % ns)
    return base, h.text(), c.text()


def write_file(path, text):
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--descriptor_set", required=True)
    parser.add_argument("--out_dir", required=True)
    parser.add_argument("--include_prefix", default="",
                        help="include path prefix of the generated headers")
    parser.add_argument("--dependency_prefix", default=None,
                        help="include path prefix of imported files generated elsewhere")
    parser.add_argument("--json_objects", action="store_true",
                        help="render every message, empty ones too, as a JSON object (not null)")
    parser.add_argument("files", nargs="+", help=".proto files to generate (as protoc names them)")
    args = parser.parse_args(argv)

    fds = descriptor_pb2.FileDescriptorSet()
    with open(args.descriptor_set, "rb") as data:
        fds.ParseFromString(data.read())
    types = Types(fds)
    wanted = {os.path.basename(x) for x in args.files}
    os.makedirs(args.out_dir, exist_ok=True)
    done = set()
    try:
        for f in fds.file:
            if os.path.basename(f.name) not in wanted:
                continue
            base, header, source = generate(
                fds, types, f, args.include_prefix,
                args.include_prefix if args.dependency_prefix is None else args.dependency_prefix,
                wanted, args.json_objects)
            write_file(os.path.join(args.out_dir, base + ".pbio.h"), header)
            write_file(os.path.join(args.out_dir, base + ".pbio.cc"), source)
            done.add(os.path.basename(f.name))
    except GenError as error:
        print("pbio_gen: " + str(error), file=sys.stderr)
        return 1
    missing = wanted - done
    if missing:
        print("pbio_gen: not in the descriptor set: " + ", ".join(sorted(missing)), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
