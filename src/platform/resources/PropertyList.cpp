/*
 * Turns XML or binary property-list bytes into Values. parsePropertyList caps the size and copies
 * the bytes into a zero-terminated string. It then runs a non-recursive shape check: BinaryShape
 * for input starting with "bplist00", checkXmlNesting for everything else. Only input that passes
 * is handed to the plist library's parser. The library's tree is owned by a PlistTree so it is
 * freed on every return, and toValue converts it recursively, relying on the earlier checks to
 * bound its depth. readPropertyListFile tests the file size against the same limit before reading
 * the file whole and parsing it.
 */
#include "platform/resources/PropertyList.h"

#include <plist/plist.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace platform::resources {
namespace {

// Seconds from 1970 to 2001, where the library's dates count from.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// Every error from this file carries kPropertyListErrorDomain, with one of the
// PropertyListErrorCode values as its code.
Error plistError(PropertyListErrorCode code, std::string description) {
  return Error::withDescription(kPropertyListErrorDomain, code, std::move(description));
}

// ---- checks made before the library sees the bytes ---------------------------------------------------
// The library parses binary lists recursively and re-parses every shared reference, so deep nesting
// overflows its stack and shared references multiply; its XML tree is freed recursively as well.

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
  // string_view::compare clamps the length at the end of text, so a prefix running past the end
  // compares unequal instead of matching.
  return text.compare(at, prefix.size(), prefix) == 0;
}

// Counts open array and dict tags with a plain scan rather than a parse. Comments, CDATA sections,
// processing instructions and declarations are skipped whole, so tags inside them don't count, and
// a closing tag at depth zero is ignored. For example "<dict><array><dict/></array></dict>" peaks
// at depth 2. Other syntax errors are left to the library.
Status checkXmlNesting(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  std::size_t at = 0;
  auto skipPast = [&](std::string_view end) {
    auto found = text.find(end, at);
    // With no terminator, at jumps to the end of the text, so an unterminated comment or tag ends
    // the scan.
    at = found == std::string_view::npos ? text.size() : found + end.size();
  };
  while ((at = text.find('<', at)) != std::string_view::npos) {
    if (startsWith(text, at, "<!--")) {
      skipPast("-->");
    } else if (startsWith(text, at, "<![CDATA[")) {
      skipPast("]]>");
    } else if (startsWith(text, at, "<?") || startsWith(text, at, "<!")) {
      skipPast(">");
    } else if (startsWith(text, at, "</array") || startsWith(text, at, "</dict")) {
      if (depth > 0) --depth;
      skipPast(">");
    } else if (startsWith(text, at, "<array") || startsWith(text, at, "<dict")) {
      auto close = text.find('>', at);
      // A tag like <array/> opens nothing; the '/' must sit right before the first '>' after the
      // tag start. A tag with no '>' at all still counts as opening.
      bool selfClosing = close != std::string_view::npos && close > at && text[close - 1] == '/';
      // Depth is compared after the increment, so maxDepth levels pass and the next one fails.
      if (!selfClosing && ++depth > maxDepth) {
        return plistError(kPropertyListTooDeep, "The property list nests deeper than " + std::to_string(maxDepth));
      }
      skipPast(">");
    } else {
      // Any other '<' (string, key, integer and so on) is stepped over by one character, and the
      // search for the next '<' resumes.
      ++at;
    }
  }
  return Status::success();
}

// Reads the binary list's trailer and offset table itself and validates every object reachable
// from the top object before the library parses anything. bytes_ must outlive the object, and
// limits_ is held by reference.
class BinaryShape {
 public:
  BinaryShape(std::string_view bytes, const PropertyListLimits& limits) : bytes_(bytes), limits_(limits) {}

  // Walks the object graph from the top object without recursion: every reference in range, no cycle,
  // nesting and expanded size within the limits.
  Status check() {
    // 8 header bytes plus the 32-byte trailer are the least input that keeps the trailer reads
    // below in bounds.
    if (bytes_.size() < 8 + 32) return malformed("too short");
    const std::size_t trailer = bytes_.size() - 32;
    // Trailer layout read here: byte 6 is the offset width, byte 7 the reference width, then three
    // big-endian 8-byte fields: object count, top object and offset-table start.
    offsetSize_ = byteAt(trailer + 6);
    refSize_ = byteAt(trailer + 7);
    count_ = readNumber(trailer + 8, 8);
    std::uint64_t top = readNumber(trailer + 16, 8);
    tableOffset_ = readNumber(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return malformed("bad trailer");
    // Everything from byte 8 up to tableOffset_ is the object area that childrenOf and isContainer
    // bound their reads by.
    if (tableOffset_ < 8 || tableOffset_ > trailer) return malformed("bad offset table");
    // The division keeps the check from overflowing. Example: trailer at 100, table at 60 and
    // offset width 2 allow at most 20 objects, and the top object must be one of them.
    if (count_ == 0 || count_ > (trailer - tableOffset_) / offsetSize_ || top >= count_) {
      return malformed("bad object count");
    }

    // Per object: state for cycle detection, height (container levels from it down) and expanded
    // size (values it stands for, with a shared object counted at each reference). Each vector is
    // indexed by an object number that childrenOf has checked against count_.
    std::vector<std::uint8_t> state(count_, 0);  // 0 unseen, 1 on the path, 2 done
    std::vector<std::uint32_t> height(count_, 0);
    std::vector<std::uint64_t> expanded(count_, 0);
    // An explicit stack frame standing in for recursion: the object, its references (read once on
    // entry) and the index of the next one to visit.
    struct Frame {
      std::uint64_t object;
      std::vector<std::uint64_t> children;
      std::size_t next = 0;
    };
    std::vector<Frame> path;
    auto enter = [&](std::uint64_t object) -> Status {
      // Refused before the children are read, so a deep chain fails without reading its lower
      // levels and the path stays bounded.
      if (path.size() >= limits_.maxDepth + 1) return tooDeep();
      Frame frame{object, {}, 0};
      if (auto status = childrenOf(object, frame.children); !status) return status;
      state[object] = 1;
      path.push_back(std::move(frame));
      return Status::success();
    };
    if (auto status = enter(top); !status) return status;
    while (!path.empty()) {
      Frame& frame = path.back();
      if (frame.next < frame.children.size()) {
        std::uint64_t child = frame.children[frame.next++];
        // A child still on the path is one of its own ancestors, which makes a cycle.
        if (state[child] == 1) return malformed("a reference cycle");
        // A finished child (state 2) is a shared reference. It isn't walked again, but its height
        // and expanded size are reused below.
        if (state[child] == 0) {
          if (auto status = enter(child); !status) return status;
        }
        continue;
      }
      // All children are finished, so their results are combined. Example: an array holding the
      // same 3-element array twice expands to 1 + 4 + 4 = 9.
      bool container = isContainer(frame.object);
      std::uint32_t tallest = 0;
      std::uint64_t size = 1;
      for (auto child : frame.children) {
        tallest = std::max(tallest, height[child]);
        size += expanded[child];
        // Checked after each addition, so the running sum fails long before it could overflow.
        if (size > limits_.maxElements) return tooLarge();
      }
      // Only containers add a level: a leaf has height 0 and an array of leaves has height 1.
      height[frame.object] = tallest + (container ? 1 : 0);
      if (height[frame.object] > limits_.maxDepth) return tooDeep();
      expanded[frame.object] = size;
      state[frame.object] = 2;
      path.pop_back();
    }
    return Status::success();
  }

 private:
  std::uint8_t byteAt(std::size_t at) const { return static_cast<std::uint8_t>(bytes_[at]); }
  // Big-endian over size bytes; the trailer check keeps every width between 1 and 8.
  std::uint64_t readNumber(std::size_t at, std::size_t size) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | byteAt(at + i);
    return value;
  }
  std::uint64_t offsetOf(std::uint64_t object) const {
    return readNumber(tableOffset_ + object * offsetSize_, offsetSize_);
  }
  // An offset outside the object area counts as a leaf here; childrenOf has already refused such
  // an object before it is combined.
  bool isContainer(std::uint64_t object) const {
    auto offset = offsetOf(object);
    if (offset < 8 || offset >= tableOffset_) return false;
    auto type = byteAt(offset) >> 4;
    return type == 0xA || type == 0xC || type == 0xD;
  }

  // The count after a marker whose low nibble is 0xF is an integer object of its own.
  Status readCount(std::uint8_t marker, std::uint64_t& at, std::uint64_t& count) const {
    // A low nibble below 0xF is the count itself, e.g. marker 0x53 gives 3. With 0xF the next byte
    // must have high nibble 1, and its low nibble n gives a 2^n-byte big-endian count. Afterwards
    // at points just past the count, at the object's contents.
    count = marker & 0x0F;
    ++at;
    if (count != 0x0F) return Status::success();
    if (at >= tableOffset_) return malformed("a truncated count");
    std::uint8_t countMarker = byteAt(at);
    // A low nibble of 4 or more gives 16 bytes or more, which the size > 8 test refuses.
    std::uint64_t size = std::uint64_t{1} << (countMarker & 0x0F);
    if ((countMarker >> 4) != 0x1 || size > 8 || at + 1 + size > tableOffset_) return malformed("a bad count");
    count = readNumber(at + 1, size);
    at += 1 + size;
    return Status::success();
  }

  // The references an object holds. Strings are checked for zero characters, which the library's
  // string accessors assert against.
  Status childrenOf(std::uint64_t object, std::vector<std::uint64_t>& children) const {
    std::uint64_t at = offsetOf(object);
    if (at < 8 || at >= tableOffset_) return malformed("an object outside the object area");
    std::uint8_t marker = byteAt(at);
    std::uint8_t type = marker >> 4;
    // Types 5 and 6 use one-byte and two-byte units. They hold no references, but they are checked
    // for length and for units made only of zero bytes.
    if (type == 0x5 || type == 0x6) {
      std::uint64_t count = 0;
      if (auto status = readCount(marker, at, count); !status) return status;
      std::uint64_t unit = type == 0x6 ? 2 : 1;
      // Dividing the remaining room instead of multiplying the count keeps a huge count from
      // overflowing; the whole string must end before the offset table.
      if (count > (tableOffset_ - at) / unit) return malformed("a string past the object area");
      for (std::uint64_t i = 0; i < count; ++i) {
        bool zero = byteAt(at + i * unit) == 0 && (unit == 1 || byteAt(at + i * unit + 1) == 0);
        if (zero) return malformed("a string with a zero character");
      }
      return Status::success();
    }
    // Any other non-container holds no references and is not checked further.
    if (type != 0xA && type != 0xC && type != 0xD) return Status::success();
    std::uint64_t count = 0;
    if (auto status = readCount(marker, at, count); !status) return status;
    // Type 0xD holds two references per counted entry and the others hold one, so a count of 3
    // reads 6 references.
    std::uint64_t refs = type == 0xD ? 2 : 1;
    if (count > (tableOffset_ - at) / refSize_ / refs) return malformed("references past the object area");
    refs *= count;
    // Tested before the reserve, so a single object can't make the walk allocate more than
    // maxElements references.
    if (refs > limits_.maxElements) return tooLarge();
    children.reserve(refs);
    for (std::uint64_t i = 0; i < refs; ++i) {
      std::uint64_t ref = readNumber(at + i * refSize_, refSize_);
      // References are object numbers, not offsets, so each must be below the trailer's object
      // count.
      if (ref >= count_) return malformed("a reference to a missing object");
      children.push_back(ref);
    }
    return Status::success();
  }

  static Error malformed(const std::string& what) {
    return plistError(kPropertyListSyntax, "The binary property list is malformed: " + what);
  }
  Error tooDeep() const {
    return plistError(kPropertyListTooDeep, "The property list nests deeper than " + std::to_string(limits_.maxDepth));
  }
  Error tooLarge() const {
    return plistError(kPropertyListTooLarge,
                      "The property list holds more than " + std::to_string(limits_.maxElements) + " values");
  }

  std::string_view bytes_;
  const PropertyListLimits& limits_;
  std::uint64_t offsetSize_ = 0;
  std::uint64_t refSize_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t tableOffset_ = 0;
};

// ---- the library's tree as a Value ----------------------------------------------------------------

struct PlistFree {
  // Lets unique_ptr own the library's root node; plist_free releases it along with the tree under
  // it.
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistTree = std::unique_ptr<void, PlistFree>;

// Owns the dictionary iterator and each key the library hands out, releasing them with std::free.
struct MallocFree {
  void operator()(void* p) const { std::free(p); }
};

// depth counts container levels, with the root at 0. The guard is a backstop one level looser than
// maxDepth, since the pre-parse checks already enforce the limit.
Result<Value> toValue(plist_t node, std::size_t depth, const PropertyListLimits& limits) {
  if (depth > limits.maxDepth + 1) {  // the checks before parsing hold the real limit
    return plistError(kPropertyListTooDeep, "The property list nests deeper than " + std::to_string(limits.maxDepth));
  }
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      // The library keeps every integer unsigned; negative numbers arrive in two's complement.
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // A bit-for-bit cast: a stored 2^64-1 becomes -1.
      return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      // A length-counted copy, so an embedded zero doesn't cut the string; a null pointer gives an
      // empty string.
      return Value(text ? std::string(text, length) : std::string());
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const auto* begin = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &length));
      return Value(begin ? Value::Data(begin, begin + length) : Value::Data());
    }
    case PLIST_DATE: {
      // Seconds from 2001 in 32 bits; the library saturates dates it cannot hold.
      std::int32_t seconds = 0, micros = 0;
      plist_get_date_val(node, &seconds, &micros);
      // Saturated values count as out of range, so a date at exactly either 32-bit end is refused.
      if (seconds == INT32_MIN || seconds == INT32_MAX) {
        return plistError(kPropertyListUnsupportedValue, "The property list holds a date out of range");
      }
      // Example: 0 seconds and 500000 micros read as 978307200.5 seconds from 1970.
      return Value::fromDate(seconds + micros / 1e6 + kSecondsFrom1970To2001);
    }
    case PLIST_ARRAY: {
      Value::Array array;
      std::uint32_t size = plist_array_get_size(node);
      array.reserve(size);
      for (std::uint32_t i = 0; i < size; ++i) {
        auto item = toValue(plist_array_get_item(node, i), depth + 1, limits);
        if (!item) return item.error();
        array.push_back(std::move(*item));
      }
      return Value(std::move(array));
    }
    case PLIST_DICT: {
      Value::Dict dict;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      // Freed on every return, including the early error returns from a child.
      std::unique_ptr<void, MallocFree> iterOwner(iter);
      while (true) {
        char* rawKey = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iter, &rawKey, &item);
        // Owned at once, so the key is freed whether the loop goes on or stops.
        std::unique_ptr<char, MallocFree> key(rawKey);
        if (!item) break;
        auto value = toValue(item, depth + 1, limits);
        if (!value) return value.error();
        // If a key comes twice, the later value wins; a null key becomes the empty key.
        dict.insert_or_assign(std::string(rawKey ? rawKey : ""), std::move(*value));
      }
      return Value(std::move(dict));
    }
    default:
      // Any other node kind fails the whole parse.
      return plistError(kPropertyListUnsupportedValue, "The property list holds a value of an unsupported kind");
  }
}

}  // namespace

Result<Value> parsePropertyList(std::string_view bytes, PropertyListLimits limits) {
  // The UINT32_MAX bound keeps the casts to the library's 32-bit lengths below exact, whatever
  // maxBytes is.
  if (bytes.size() > limits.maxBytes || bytes.size() > UINT32_MAX) {
    return plistError(kPropertyListTooLarge, "The property list is larger than " + std::to_string(limits.maxBytes) +
                                                 " bytes");
  }
  // The parsers read up to a terminating zero in places; give them one.
  std::string text(bytes);
  plist_t root = nullptr;
  // Only the exact "bplist00" header selects the binary path. Anything else, including empty
  // input, goes to the XML check and parser.
  if (bytes.substr(0, 8) == "bplist00") {
    // The shape check reads the caller's view; the library gets the zero-terminated copy.
    if (auto shape = BinaryShape(bytes, limits).check(); !shape) return shape.error();
    plist_from_bin(text.data(), static_cast<std::uint32_t>(text.size()), &root);
  } else {
    if (auto nesting = checkXmlNesting(bytes, limits.maxDepth); !nesting) return nesting.error();
    plist_from_xml(text.data(), static_cast<std::uint32_t>(text.size()), &root);
  }
  // Owned before the null test so the tree is freed on every path. A root left null means the
  // library rejected the bytes.
  PlistTree tree(root);
  if (!root) return plistError(kPropertyListSyntax, "The data is not a property list");
  return toValue(root, 0, limits);
}

Result<Value> readPropertyListFile(const std::filesystem::path& path, PropertyListLimits limits) {
  std::error_code error;
  // The size is known before any read, so an oversized file is refused without allocating room for
  // its contents. A failing file_size, such as for a missing file, gives kPropertyListUnreadable.
  auto size = std::filesystem::file_size(path, error);
  if (error) {
    return plistError(kPropertyListUnreadable, "The property list " + path.string() + " cannot be read: " +
                                                   error.message());
  }
  if (size > limits.maxBytes) {
    return plistError(kPropertyListTooLarge, "The property list " + path.string() + " is larger than " +
                                                 std::to_string(limits.maxBytes) + " bytes");
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  // Exactly size bytes are read. A file that shrank after the size check fails as unreadable;
  // bytes added after it are not read.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) {
    return plistError(kPropertyListUnreadable, "The property list " + path.string() + " cannot be read");
  }
  return parsePropertyList(bytes, limits);
}

}  // namespace platform::resources
