#include "sim/bounded_json.h"

#include "platform/text.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

using nlohmann::json;
using platform::Printable;

std::string JoinKey(const std::string& path, const std::string& key) {
    return path.empty() ? Printable(key) : path + "." + Printable(key);
}

std::string JoinIndex(const std::string& path, size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

std::string PlaceMessage(const std::string& file, const std::string& path,
                         const std::string& what) {
    return file + ": " + (path.empty() ? "top level" : path) + ": " + what;
}

// Line and column of a byte offset, both from 1.
std::pair<size_t, size_t> LineColumn(const std::string& text, size_t offset) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// The parser's own explanation, without its id and position prefix.
std::string ParserMessage(const json::exception& e) {
    std::string what = e.what();
    if (auto at = what.find("] "); what.rfind("[json.exception", 0) == 0 && at != std::string::npos)
        what = what.substr(at + 2);
    if (what.rfind("parse error", 0) == 0)
        if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    return what;
}

namespace {

// What is wrong with a number token that is not a plain integer of 64 bits at most.
std::string NumberTokenProblem(const std::string& token) {
    if (!token.empty() && token[0] == '-') return "must not be negative";
    const std::string shown = Printable(token);
    if (token.find('.') != std::string::npos) return shown + " has a fraction";
    if (token.find_first_of("eE") != std::string::npos) return shown + " has an exponent";
    // Too many digits for the parser to hold even roughly: the range of every number.
    return shown + " is out of range 0.." + std::to_string(UINT64_MAX);
}

// Builds the document from the parser's events, within the limits: a refused document
// is dropped at the first event past a limit, before the rest is read. Duplicate keys
// and numbers other than plain non-negative integers are refused here too, with their
// place. The document's numbers are therefore all unsigned.
class BoundedReader {
  public:
    BoundedReader(const std::string& text, const std::string& file, const JsonLimits& limits)
        : text_(text), file_(file), limits_(limits) {}

    json& Document() { return root_; }
    const std::string& Error() const { return error_; }

    bool null() { return Add(json(nullptr)); }
    bool boolean(bool value) { return Add(json(value)); }
    bool number_integer(json::number_integer_t value) {
        // Only tokens with a minus sign come here.
        return Refuse(Here(), value == 0 ? "must not have a sign" : "must not be negative");
    }
    bool number_unsigned(json::number_unsigned_t value) { return Add(json(value)); }
    bool number_float(json::number_float_t /*value*/, const std::string& token) {
        // A whole number beyond 64 bits is kept as its digits, so that the field it is
        // for refuses it with its range.
        if (!token.empty() && token.find_first_not_of("0123456789") == std::string::npos)
            return Add(json::binary(json::binary_t::container_type(token.begin(), token.end())));
        return Refuse(Here(), NumberTokenProblem(token));
    }
    bool string(std::string& value) { return Add(json(std::move(value))); }
    bool binary(json::binary_t& /*value*/) { return Refuse(Here(), "unexpected binary value"); }
    bool start_object(size_t /*size*/) { return Open(json::value_t::object); }
    bool start_array(size_t /*size*/) { return Open(json::value_t::array); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }

    bool key(std::string& key) {
        Frame& f = frames_.back();
        if (f.count == limits_.max_keys)
            return Refuse(f.path, "more than " + std::to_string(limits_.max_keys) + " keys");
        f.key_path = JoinKey(f.path, key);
        auto& members = f.value->get_ref<json::object_t&>();
        auto [it, added] = members.emplace(std::move(key), nullptr);
        if (!added) return Refuse(f.key_path, "duplicate key");
        f.slot = &it->second;
        ++f.count;
        return true;
    }

    bool parse_error(size_t position, const std::string& token, const json::exception& e) {
        if (e.id == 406) return Refuse(Here(), NumberTokenProblem(token)); // number overflow
        auto [line, column] = LineColumn(text_, position > 0 ? position - 1 : 0);
        error_ = file_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
                 Printable(ParserMessage(e), 256);
        return false;
    }

  private:
    struct Frame {
        json* value = nullptr;
        std::string path;
        size_t count = 0;       // members or entries so far
        json* slot = nullptr;   // object: the member whose value comes next
        std::string key_path;   // object: the path of that member
        size_t max_entries = 0; // array
        std::string entries;    // array: what its entries are called in a message
    };

    bool Refuse(const std::string& path, const std::string& what) {
        error_ = PlaceMessage(file_, path, what);
        return false;
    }

    // The path of the value that comes next.
    std::string Here() const {
        if (frames_.empty()) return "";
        const Frame& f = frames_.back();
        return f.value->is_array() ? JoinIndex(f.path, f.count) : f.key_path;
    }

    // Stores the next value; returns where it now lives, or null when it is refused.
    json* Store(json value) {
        if (++values_ > limits_.max_values) {
            Refuse(Here(),
                   "more than " + std::to_string(limits_.max_values) + " values in the file");
            return nullptr;
        }
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Frame& f = frames_.back();
        if (f.value->is_object()) {
            *f.slot = std::move(value);
            return f.slot;
        }
        if (f.count == f.max_entries) {
            Refuse(f.path, "more than " + std::to_string(f.max_entries) + " " + f.entries);
            return nullptr;
        }
        auto& entries = f.value->get_ref<json::array_t&>();
        entries.push_back(std::move(value));
        ++f.count;
        return &entries.back();
    }

    bool Add(json value) { return Store(std::move(value)) != nullptr; }

    bool Open(json::value_t type) {
        std::string path = Here();
        if (frames_.size() == limits_.max_depth)
            return Refuse(path,
                          "nested more than " + std::to_string(limits_.max_depth) + " levels deep");
        json* value = Store(json(type));
        if (!value) return false;
        Frame f;
        f.value = value;
        f.path = std::move(path);
        if (type == json::value_t::array) {
            const bool named =
                !limits_.top_array.empty() && frames_.size() == 1 && f.path == limits_.top_array;
            f.max_entries = named ? limits_.top_array_max : limits_.max_array;
            f.entries = named ? limits_.top_array : "entries";
        }
        frames_.push_back(std::move(f));
        return true;
    }

    bool Close() {
        frames_.pop_back();
        return true;
    }

    const std::string& text_;
    const std::string& file_;
    const JsonLimits& limits_;
    json root_;
    std::vector<Frame> frames_;
    size_t values_ = 0;
    std::string error_;
};

} // namespace

bool ReadBoundedJson(const std::string& text, const std::string& file, const JsonLimits& limits,
                     json& out, std::string& error) {
    BoundedReader reader(text, file, limits);
    if (!json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/true)) {
        error = reader.Error();
        return false;
    }
    out = std::move(reader.Document());
    return true;
}

} // namespace sim
