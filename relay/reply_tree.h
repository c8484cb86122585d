#pragma once

#include <string>
#include <vector>

struct redisReply;

namespace dovrel::relay {

/// A Redis reply copied out of hiredis into plain values, so that code reading a reply's
/// shape (the cluster's slot map) can be tested with replies written by hand.
struct ReplyTree {
    enum class Type { Nil, Integer, String, Status, Error, Array };

    Type type = Type::Nil;
    long long integer = 0;
    std::string text; ///< a String, a Status or an Error
    std::vector<ReplyTree> elements;

    [[nodiscard]] static ReplyTree nil() { return {}; }
    [[nodiscard]] static ReplyTree number(long long value) {
        return {Type::Integer, value, {}, {}};
    }
    [[nodiscard]] static ReplyTree string(std::string value) {
        return {Type::String, 0, std::move(value), {}};
    }
    [[nodiscard]] static ReplyTree error(std::string value) {
        return {Type::Error, 0, std::move(value), {}};
    }
    [[nodiscard]] static ReplyTree array(std::vector<ReplyTree> values) {
        return {Type::Array, 0, {}, std::move(values)};
    }
};

/// Copies a hiredis reply (and everything under it). A null pointer, which is how
/// hiredis reports a broken connection, becomes Nil.
[[nodiscard]] ReplyTree fromRedisReply(const redisReply *reply);

} // namespace dovrel::relay
