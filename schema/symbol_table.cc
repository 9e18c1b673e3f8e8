/*
 * Stores symbols under dotted keys and answers look-ups by exact key or by searching outwards
 * through scopes. Ordinary symbols are kept in a map, while a field array is kept as one entry
 * whose elements are worked out from the name being asked for. GetSymbol tries the map first and
 * the arrays second, and ResolveIdentifierInScope builds on it, adding built-in keywords and the
 * scope walk. The naming rules at the end are plain character checks that use no table.
 */
#include "schema/symbol_table.h"

#include <optional>

#include "foundations/isprintf.h"

namespace quendalith::schema {

using Category = Symbol::SymbolCategory;

// A user-defined symbol is told apart by which definition pointer is set; with neither set it
// reads as undefined. Reserved names read as undefined too, since they can't be referred to.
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
  // An array added earlier already owns its element names, so a later symbol of the same name is
  // dropped, just as with a duplicate key.
  if (FindFieldArrayElement(name) != nullptr) return;
  symbols_.try_emplace(name, symbol);
}

void SymbolTable::AddFieldArray(const FieldArraySymbols& array) {
  // The size before the push_back is the index the new entry is about to get, so these two lines
  // must keep their order.
  arrays_by_scope_[array.scope].push_back(arrays_.size());
  arrays_.push_back(array);
}

// Filtering by the symbol's own source path keeps out what `other` itself took from further files.
// Importing the same path twice changes no answer, because the first entry for a name wins.
void SymbolTable::Import(const qsl::string& path, const SymbolTable& other) {
  for (const auto& [name, symbol] : other.symbols_) {
    if (symbol.source.path == path) Add(name, symbol);
  }
  for (const FieldArraySymbols& array : other.arrays_) {
    if (array.source.path == path) AddFieldArray(array);
  }
}

namespace {

// The decimal number `text` spells without sign or leading zeros.
std::optional<std::uint64_t> PlainDecimal(std::string_view text) {
  // Ten digits are enough for any 32-bit number and can't overflow the 64-bit sum. "0" is
  // accepted, but "07" is not, so each number has a single spelling.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The index i when `last` is prefix + "_" + i.
std::optional<std::uint64_t> ElementIndex(std::string_view last, std::string_view prefix) {
  // The length check comes first: it requires at least one character after the underscore and
  // keeps the index below in range. With prefix "pos", "pos_12" gives 12 and "pos_" gives nothing.
  if (last.size() <= prefix.size() + 1 || last.substr(0, prefix.size()) != prefix ||
      last[prefix.size()] != '_') {
    return std::nullopt;
  }
  return PlainDecimal(last.substr(prefix.size() + 1));
}

}  // namespace

// Splits the name at its last dot, so "pkg.T.pos_1" looks for "pos_1" among the arrays of scope
// "pkg.T". A match is built once, stored in elements_ and returned from there on later calls,
// which is why a const look-up can change the table.
const Symbol* SymbolTable::FindFieldArrayElement(std::string_view name) const {
  if (arrays_.empty()) return nullptr;
  const std::size_t dot = name.rfind('.');
  const std::string_view scope =
      dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
  const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  auto in_scope = arrays_by_scope_.find(scope);
  if (in_scope == arrays_by_scope_.end()) return nullptr;
  if (auto it = elements_.find(name); it != elements_.end()) return &it->second;
  // Entries were added in order, and the first to claim a name keeps it.
  for (std::size_t index : in_scope->second) {
    const FieldArraySymbols& array = arrays_[index];
    qsl::string description;
    std::optional<std::uint64_t> i = ElementIndex(last, array.name);
    // The canonical form is tried only when the declared name doesn't match.
    if (!i && !array.canonical.empty()) i = ElementIndex(last, array.canonical);
    if (i && *i < array.size) {
      description = "field '" + array.name +
                    qsl::isprintf("_%llu", static_cast<unsigned long long>(*i)) + "' in " +
                    array.owner_description;
    } else if (std::optional<std::uint64_t> number = PlainDecimal(last);
               number && *number >= array.first_id && *number - array.first_id < array.size) {
      // The lower bound is tested before subtracting, so the difference can't wrap. With first_id
      // 10 and size 3, "12" matches (2 < 3) and "13" doesn't.
      description = "field number " + qsl::string(last) + " in " + array.owner_description;
    } else {
      continue;
    }
    auto [it, inserted] =
        elements_.try_emplace(qsl::string(name), Symbol(array.source, description));
    return &it->second;
  }
  return nullptr;
}

const Symbol* SymbolTable::GetSymbol(std::string_view name) const {
  // One shared object stands for every missing name, so callers get a non-null pointer.
  static const Symbol kUndefined;
  auto it = symbols_.find(name);
  if (it != symbols_.end()) return &it->second;
  const Symbol* element = FindFieldArrayElement(name);
  return element != nullptr ? element : &kUndefined;
}

const Symbol* SymbolTable::ResolveIdentifierInScope(std::string_view scope,
                                                    std::string_view identifier) const {
  // A leading dot is handled before the keywords, so ".int32" looks up a key named int32 and not
  // the built-in type.
  if (!identifier.empty() && identifier.front() == '.') return GetSymbol(identifier.substr(1));
  const auto& builtins = PrimitiveTypesMap();
  if (auto it = builtins.find(identifier); it != builtins.end()) return &it->second;
  qsl::string key;
  std::string_view s = scope;
  // For scope pkg.Outer and identifier Color this tries pkg.Outer.Color, then pkg.Color; the bare
  // Color is left to the last line.
  while (!s.empty()) {
    key.assign(s);
    key += '.';
    key.append(identifier);
    const Symbol* found = GetSymbol(key);
    // A reserved name, such as a field, doesn't end the search, so it can't hide a type of the
    // same name further out.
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
  // The last look-up returns whatever it finds, reserved names included, so callers must check the
  // category.
  return GetSymbol(identifier);
}

const TextMap<Symbol>& PrimitiveTypesMap() {
  // The map is allocated once and never freed, so pointers to built-in symbols stay valid even
  // during shutdown.
  static const auto* const kMap = [] {
    auto* map = new TextMap<Symbol>();
    // Relies on the primitive values running from 0 without gaps, with kEntity as the last.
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
  // The flag rejects a separator at the start, next to another one, or at the end. A digit may
  // come first, so "9lives" passes.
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
      // Only lower-case letters count as neighbours, so "Vec3D" becomes "Vec_3D" with nothing
      // before the D. Text already in this form, like "speed_2", comes back unchanged.
      if ((IsLower(before) && IsDigit(c)) || (IsDigit(before) && IsLower(c))) out += '_';
    }
    out += name[i];
  }
  return out;
}

}  // namespace quendalith::schema
