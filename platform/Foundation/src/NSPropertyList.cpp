/*
 * Loads a property list through libplist and copies it into plain C++ value types.
 * NSPropertyListReadDictionary() reads the whole file, checks its size, parses it into a node tree
 * and lets convert() walk that tree recursively. The tree is freed when the function returns, and
 * the result holds no pointer into it.
 */
#include <Foundation/NSPropertyList.h>

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

// Property lists nest only as deep as anyone writes them; a deeper file is refused, not recursed.
constexpr int kMaxDepth = 64;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};

std::optional<NSPropertyListValue> convert(plist_t node, int depth) {
    // The root has depth 0, so depth 64 is still converted; a value at depth 65 comes back absent
    // and its container goes on without it.
    if (depth > kMaxDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            std::string value = text ? text : "";
            // libplist hands out an allocated copy that the caller must free; value holds its own
            // copy by then.
            std::free(text);
            return value;
        }
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return value != 0;
        }
        case PLIST_UINT: {
            // libplist keeps every integer as 64 bits; negative ones come back two's complement.
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            // The cast also selects the int64_t alternative of the variant; 0xFFFFFFFFFFFFFFFF
            // becomes -1.
            return static_cast<int64_t>(value);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return value;
        }
        case PLIST_ARRAY: {
            NSPropertyListArray array;
            uint32_t count = plist_array_get_size(node);
            for (uint32_t i = 0; i < count; ++i) {
                // The item stays owned by the tree. Unsupported items are skipped, so later ones
                // move up: a date between 1 and 3 leaves a two-element array.
                if (auto item = convert(plist_array_get_item(node, i), depth + 1)) {
                    array.push_back(std::move(*item));
                }
            }
            return array;
        }
        case PLIST_DICT: {
            NSPropertyListDictionary dictionary;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iter, &key, &item);
                if (!item) {
                    std::free(key);
                    break;
                }
                if (auto value = convert(item, depth + 1); value && key) {
                    dictionary.insert_or_assign(key, std::move(*value));
                }
                std::free(key);
            }
            std::free(iter);
            return dictionary;
        }
        default:
            return std::nullopt;  // dates, data and UIDs are not used
    }
}

}  // namespace

std::optional<NSPropertyListDictionary> NSPropertyListReadDictionary(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Info.plist files are small; a huge file is not one.
    if (bytes.empty() || bytes.size() > (16u << 20)) return std::nullopt;
    plist_t root = nullptr;
    // At most 16 << 20 = 16777216 bytes get here, so the length fits in uint32_t.
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return std::nullopt;
    std::unique_ptr<void, PlistFree> owner(root);
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    auto value = convert(root, 0);
    if (!value || !value->dictionary()) return std::nullopt;
    // dictionary() gives a const pointer, which would force a copy; get_if on the non-const value
    // allows the move.
    return std::move(*std::get_if<NSPropertyListDictionary>(&*value));
}
