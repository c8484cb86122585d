/*
 * Converts a hiredis reply into a ReplyTree by recursion: integers, strings, statuses and errors
 * copy their value, arrays convert each element in order, and a null pointer or any other reply
 * type becomes Nil.
 */
#include "relay/reply_tree.h"

#include <hiredis/hiredis.h>

namespace dovrel::relay {

ReplyTree fromRedisReply(const redisReply *reply) {
    if (reply == nullptr) {
        return ReplyTree::nil();
    }
    switch (reply->type) {
    case REDIS_REPLY_INTEGER:
        return ReplyTree::number(reply->integer);
    case REDIS_REPLY_STRING:
        // The copy uses len rather than a terminator, so bytes after an embedded zero byte are
        // kept.
        return ReplyTree::string(std::string(reply->str, reply->len));
    case REDIS_REPLY_STATUS:
        return {ReplyTree::Type::Status, 0, std::string(reply->str, reply->len), {}};
    case REDIS_REPLY_ERROR:
        return ReplyTree::error(std::string(reply->str, reply->len));
    case REDIS_REPLY_ARRAY: {
        std::vector<ReplyTree> elements;
        elements.reserve(reply->elements);
        for (std::size_t i = 0; i < reply->elements; ++i) {
            elements.push_back(fromRedisReply(reply->element[i]));
        }
        return ReplyTree::array(std::move(elements));
    }
    default:
        return ReplyTree::nil();
    }
}

} // namespace dovrel::relay
