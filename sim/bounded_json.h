// A JSON reader for files from outside: the document is built from the parser's events
// within limits, so that a refused file is dropped at the first value past a limit,
// before the rest is read. Messages name the file and the value's place in it
// (converters[0].board.matrix[1]).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace sim {

struct JsonLimits {
    size_t max_depth;      // objects and arrays inside each other
    size_t max_keys;       // members of one object
    size_t max_values;     // values in the whole document
    size_t max_array;      // entries of one array
    std::string top_array; // a member of the top object whose array has a limit of its own
    size_t top_array_max = 0;
};

// Reads `text` (the contents of `file`, already printable) into `out`. Duplicate keys and
// numbers other than plain non-negative integers are refused with their place, so the
// document's numbers are all unsigned; a whole number beyond 64 bits is kept as a binary
// value holding its digits, for the reader of the field to refuse with the field's range.
// Comments are allowed. False with
// `error` set when the text is refused. Parser exceptions other than refusals may escape.
bool ReadBoundedJson(const std::string& text, const std::string& file, const JsonLimits& limits,
                     nlohmann::json& out, std::string& error);

// The pieces of a value's place and of a message, shared with the readers of documents.
std::string JoinKey(const std::string& path, const std::string& key);
std::string JoinIndex(const std::string& path, size_t index);
std::string PlaceMessage(const std::string& file, const std::string& path, const std::string& what);

// Line and column of a byte offset, both from 1.
std::pair<size_t, size_t> LineColumn(const std::string& text, size_t offset);

// The parser's own explanation, without its id and position prefix.
std::string ParserMessage(const nlohmann::json::exception& e);

} // namespace sim
