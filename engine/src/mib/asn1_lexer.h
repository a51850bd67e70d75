// Just enough ASN.1 lexing to read MIB text: words, "::=", strings and
// single characters, with comments and white space skipped and lines
// counted.
#pragma once

#include <cctype>
#include <string_view>

namespace kestrum::mib {

struct Token {
    std::string_view text;
    int line = 0;
};

class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // False at the end of the text.
    bool next(Token &token) {
        skip_blanks_and_comments();
        if (at_ >= text_.size()) return false;
        token.line = line_;
        size_t start = at_;
        char c = text_[at_];
        if (is_word_char(c)) {
            ++at_;
            while (at_ < text_.size()) {
                char d = text_[at_];
                if (d == '-') {
                    // "--" starts a comment; a single hyphen joins a word.
                    if (at_ + 1 < text_.size() && text_[at_ + 1] == '-') break;
                    if (at_ + 1 >= text_.size() || !is_word_char(text_[at_ + 1])) break;
                    ++at_;
                    continue;
                }
                if (!is_word_char(d)) break;
                ++at_;
            }
        } else if (text_.substr(at_, 3) == "::=") {
            at_ += 3;
        } else if (c == '"') {
            ++at_;
            while (at_ < text_.size() && text_[at_] != '"') {
                if (text_[at_] == '\n') ++line_;
                ++at_;
            }
            if (at_ < text_.size()) ++at_;
        } else {
            ++at_;
        }
        token.text = text_.substr(start, at_ - start);
        return true;
    }

private:
    static bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

    void skip_blanks_and_comments() {
        while (at_ < text_.size()) {
            char c = text_[at_];
            if (c == '\n') {
                ++line_;
                ++at_;
            } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
                ++at_;
            } else if (c == '-' && at_ + 1 < text_.size() && text_[at_ + 1] == '-') {
                // A comment ends at the line end or at the next "--".
                at_ += 2;
                while (at_ < text_.size() && text_[at_] != '\n') {
                    if (text_[at_] == '-' && at_ + 1 < text_.size() && text_[at_ + 1] == '-') {
                        at_ += 2;
                        break;
                    }
                    ++at_;
                }
            } else {
                break;
            }
        }
    }

    std::string_view text_;
    size_t at_ = 0;
    int line_ = 1;
};

}  // namespace kestrum::mib
