// Reading JSON text the way the servers' own JSON library does: the same acceptance, the same
// error wording and the same " at line L column C" positions, so that refusals read alike on
// both ends.
#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::core {

// One JSON value with nothing but whitespace after it; nesting deeper than 128 is refused.
Result<nlohmann::json> parse_json(std::string_view text);

// A reading position in one text, for readers that walk a value themselves (the wire envelope).
// Syntax errors come back as complete texts with their position; a reader's own errors get
// theirs from with_position() at the point where reading stopped.
class JsonCursor {
public:
    static constexpr int kMaxDepth = 128;

    explicit JsonCursor(std::string_view text) : text_(text) {}
    // Reads `text` and may take its buffer for a string value that is most of it (a file's data
    // in a large message) instead of copying it out; `text` then holds only the part after it.
    struct Adopt {};
    JsonCursor(std::string& text, Adopt) : text_(text), donor_(&text) {}

    // Skips whitespace and returns the next byte without taking it.
    std::optional<unsigned char> peek_ws();
    void eat() { ++index_; }
    std::size_t index() const { return index_; }

    // " at line L column C" for the current index, or for one past it (a byte looked at).
    std::string position_here() const { return position_of(index_); }
    std::string position_peek() const { return position_of(std::min(text_.size(), index_ + 1)); }
    Error error_here(std::string_view msg) const { return err(std::string(msg) + position_here()); }
    Error error_peek(std::string_view msg) const { return err(std::string(msg) + position_peek()); }
    Error with_position(std::string_view msg) const { return error_here(msg); }

    // Counts one more level of nesting; false once the limit is passed.
    bool enter() { return ++depth_ <= kMaxDepth; }
    void leave() { --depth_; }

    // Any value, at the cursor after whitespace.
    Result<nlohmann::json> value();
    // The rest of a string whose opening quote has been taken.
    Result<std::string> string_rest();
    // A string value where one is expected ("a string"), else the invalid-type refusal.
    Result<std::string> string_value();
    // Skips any value without building it and without a nesting limit.
    Status skip_value();
    // The "invalid type: ..., expected {expected}" refusal for the value at the cursor.
    Error invalid_type_here(std::string_view expected);
    // Only whitespace may follow.
    Status end();

    // Walks a list or an object whose opening bracket has been taken, one separator at a time;
    // `first` is true before the first element. Every reader of a list or an object goes through
    // these two, so they all refuse the same inputs with the same texts.
    // The next element of a list: true when one follows (at the cursor), false at the closing
    // bracket (not taken).
    Result<bool> next_element(bool& first);
    // The next key of an object, its opening quote and text taken (the colon not yet): the key, or
    // nothing at the closing brace (not taken).
    Result<std::optional<std::string>> next_key(bool& first);
    // The colon after a key.
    Status colon();

private:
    std::string position_of(std::size_t i) const;
    Result<std::optional<unsigned char>> next_item(bool& first, char close, std::string_view what);
    Status ident(std::string_view rest);
    Result<nlohmann::json> number(bool positive, bool build);
    Status number_tail(bool build);
    Result<std::string> string_impl(bool validate);
    Status escape(std::string& out, bool validate);
    Result<std::uint16_t> hex4();
    Result<nlohmann::json> array_rest();
    Result<nlohmann::json> object_rest();

    Result<std::string> adopt(std::size_t start);

    std::string_view text_;
    std::string* donor_ = nullptr;
    // Where text_ starts in the text as it came, once a string has been taken from its front part.
    std::size_t base_lines_ = 0, base_column_ = 0;
    std::size_t index_ = 0;
    int depth_ = 0;
};

}  // namespace vorn::core
