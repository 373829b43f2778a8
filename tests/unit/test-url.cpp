#include "discovery/url.h"

#include <cstring>

#include <gtest/gtest.h>

#include "tests/unit/support.h"

class url_test : public testing::Test {
protected:
    void SetUp() override { fresh_agent(); }
};

/* Both steps, as every caller does them. The result of the second one, -2 when the first one fails. */
static int split(const std::string &url, parsed_url *pieces)
{
    memset(pieces, 'x', sizeof(*pieces)); /* nothing may be left over from before */
    http_parser_url found;
    http_parser_url_init(&found);
    if (http_parser_parse_url(url.data(), url.size(), 0, &found) != 0)
        return -2;
    return get_parsed_url_details(url.c_str(), &found, pieces);
}

TEST_F(url_test, all_pieces)
{
    parsed_url pieces;
    ASSERT_EQ(0, split("https://host.example:8443/ws?x=1", &pieces));
    EXPECT_STREQ("https", pieces.protocol);
    EXPECT_STREQ("host.example", pieces.host);
    EXPECT_STREQ("8443", pieces.port);
    EXPECT_STREQ("/ws", pieces.path);
    EXPECT_STREQ("x=1", pieces.query);
    EXPECT_EQ((std::vector<std::string>{
                  "http_parser:get_parsed_url_details: len=5 offset=0",
                  "http_parser:url= [https://host.example:8443/ws?x=1]",
                  "http_parser:get_parsed_url_details: protocol=[https]",
              }),
              logged());
}

TEST_F(url_test, missing_pieces_are_empty)
{
    parsed_url pieces;
    ASSERT_EQ(0, split("wss://host.example", &pieces));
    EXPECT_STREQ("wss", pieces.protocol);
    EXPECT_STREQ("host.example", pieces.host);
    EXPECT_STREQ("", pieces.port);
    EXPECT_STREQ("", pieces.path);
    EXPECT_STREQ("", pieces.query);
}

TEST_F(url_test, user_and_fragment_are_ignored_and_nothing_is_decoded)
{
    parsed_url pieces;
    ASSERT_EQ(0, split("https://user:word@Host.Example/%41%20b?q=%42#top", &pieces));
    EXPECT_STREQ("Host.Example", pieces.host);
    EXPECT_STREQ("/%41%20b", pieces.path);
    EXPECT_STREQ("q=%42", pieces.query);
}

TEST_F(url_test, without_a_scheme_there_is_no_log_line)
{
    parsed_url pieces;
    EXPECT_EQ(-1, split("/only/a/path", &pieces));
    EXPECT_TRUE(logged().empty());
}

TEST_F(url_test, without_a_host)
{
    http_parser_url found = {};
    found.field_set = 1 << UF_SCHEMA;
    found.field_data[UF_SCHEMA].len = 5;
    parsed_url pieces;
    EXPECT_EQ(-1, get_parsed_url_details("https:", &found, &pieces));
    EXPECT_STREQ("https", pieces.protocol);
    EXPECT_STREQ("", pieces.host);
    EXPECT_EQ(3u, logged().size());
}

/* The longest piece that is taken, and the line for one more character. */
TEST_F(url_test, limits)
{
    struct {
        std::string before;
        size_t longest;
        std::string after;
        std::string message;
    } rows[] = {
        {"", 5, "://h", " Invalid proto len=6"},
        {"https://", 255, "/", " URL too long len=256"},
        {"https://h/", 510, "", " Path too long len=512"}, /* the "/" belongs to the path */
        {"https://h/?", 2047, "", " Query string too long len=2048"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        parsed_url pieces;
        clear_log();
        EXPECT_EQ(0, split(row.before + std::string(row.longest, 'a') + row.after, &pieces));
        EXPECT_FALSE(was_logged(row.message));
        EXPECT_EQ(-1, split(row.before + std::string(row.longest + 1, 'a') + row.after, &pieces));
        EXPECT_TRUE(was_logged(row.message));
    }
}

TEST_F(url_test, the_longest_pieces_are_whole)
{
    parsed_url pieces;
    std::string host(255, 'h');
    std::string path = "/" + std::string(510, 'p');
    std::string query(2047, 'q');
    ASSERT_EQ(0, split("https://" + host + ":9999" + path + "?" + query, &pieces));
    EXPECT_EQ(host, pieces.host);
    EXPECT_STREQ("9999", pieces.port);
    EXPECT_EQ(path, pieces.path);
    EXPECT_EQ(query, pieces.query);
}

TEST_F(url_test, ports_of_five_digits_are_refused)
{
    parsed_url pieces;
    EXPECT_EQ(-1, split("https://host.example:10443/ws", &pieces));
    EXPECT_TRUE(was_logged(" Invalid port len=5"));
    EXPECT_STREQ("host.example", pieces.host); /* what came before the failing piece is there */
    EXPECT_STREQ("", pieces.port);
    EXPECT_EQ(-2, split("https://host.example:99999/", &pieces)) << "no port at all";
}
