#include "schema/symbol_table.h"

namespace quendalith::schema {

using Category = Symbol::SymbolCategory;

std::string_view Symbol::SymbolCategoryStr() const {
  switch (category) {
    case Category::kBuiltInType: return "built-in type";
    case Category::kUserDefinedType:
      if (type.type_definition != nullptr) return "user-defined type";
      if (type.enum_definition != nullptr) return "user-defined enum type";
      return "undefined identifier";
    case Category::kComponent: return "component";
    case Category::kLayer: return "layer";
    case Category::kEnumValue: return "enum value";
    case Category::kReserved:
    case Category::kUndefinedIdentifier: break;
  }
  return "undefined identifier";
}

void SymbolTable::Add(const qsl::string& name, const Symbol& symbol) {
  symbols_.try_emplace(name, symbol);
}

void SymbolTable::Import(const qsl::string& path, const SymbolTable& other) {
  for (const auto& [name, symbol] : other.symbols_) {
    if (symbol.source.path == path) Add(name, symbol);
  }
}

const Symbol* SymbolTable::GetSymbol(std::string_view name) const {
  static const Symbol kUndefined;
  auto it = symbols_.find(name);
  return it == symbols_.end() ? &kUndefined : &it->second;
}

const Symbol* SymbolTable::ResolveIdentifierInScope(std::string_view scope,
                                                    std::string_view identifier) const {
  if (!identifier.empty() && identifier.front() == '.') return GetSymbol(identifier.substr(1));
  const auto& builtins = PrimitiveTypesMap();
  if (auto it = builtins.find(identifier); it != builtins.end()) return &it->second;
  qsl::string key;
  std::string_view s = scope;
  while (!s.empty()) {
    key.assign(s);
    key += '.';
    key.append(identifier);
    const Symbol* found = GetSymbol(key);
    switch (found->category) {
      case Category::kUserDefinedType:
      case Category::kComponent:
      case Category::kLayer:
      case Category::kEnumValue: return found;
      default: break;
    }
    const std::size_t dot = s.rfind('.');
    s = dot == std::string_view::npos ? std::string_view() : s.substr(0, dot);
  }
  return GetSymbol(identifier);
}

const TextMap<Symbol>& PrimitiveTypesMap() {
  static const auto* const kMap = [] {
    auto* map = new TextMap<Symbol>();
    for (std::uint32_t i = 0; i <= static_cast<std::uint32_t>(PrimitiveType::kEntity); ++i) {
      const auto type = static_cast<PrimitiveType>(i);
      Symbol symbol(Category::kBuiltInType, SourceRef{}, "");
      symbol.type.primitive = type;
      symbol.type.packable = IsPackable(type);
      map->emplace(qsl::string(PrimitiveTypeToConstant(type)), std::move(symbol));
    }
    return map;
  }();
  return *kMap;
}

namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsTypeName(std::string_view name) {
  if (name.empty()) return true;
  if (!IsUpper(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!IsUpper(c) && !IsLower(c) && !IsDigit(c)) return false;
  }
  return true;
}

bool IsPackageName(std::string_view name) {
  if (name.empty()) return true;
  bool after_separator = true;  // the first byte must be a word character
  for (char c : name) {
    const bool separator = c == '.' || c == '_';
    if (separator) {
      if (after_separator) return false;
    } else if (!IsLower(c) && !IsDigit(c)) {
      return false;
    }
    after_separator = separator;
  }
  return !after_separator;
}

bool IsFieldName(std::string_view name) {
  return IsPackageName(name) && name.find('.') == std::string_view::npos;
}

bool IsEnumValueName(std::string_view name) { return name.find('.') == std::string_view::npos; }

qsl::string ToCanonicalUnderscores(std::string_view name) {
  qsl::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i > 0) {
      const char before = name[i - 1];
      const char c = name[i];
      if ((IsLower(before) && IsDigit(c)) || (IsDigit(before) && IsLower(c))) out += '_';
    }
    out += name[i];
  }
  return out;
}

}  // namespace quendalith::schema
