#include "config/arguments.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mossgate::config {
namespace {

using ::mossgate::testing::PrintTo;

const std::string kUnknownTail = "使用 -h 或 --help 查看帮助信息\n";

struct ArgumentsCase {
  std::string_view name;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  std::variant<Configuration, Exit> want;
};

class ParseArgumentListTest : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(ParseArgumentListTest, Settles) {
  const auto& c = GetParam();
  std::vector<std::string> asked;
  const auto result = parseArgumentList(c.args, [&](const char* name) {
    asked.emplace_back(name);
    const auto it = c.env.find(name);
    return it == c.env.end() ? std::string() : it->second;
  });
  ASSERT_EQ(result.index(), c.want.index()) << (result.index() == 0 ? "got settings" : "got an exit");
  if (const auto* want = std::get_if<Configuration>(&c.want)) {
    const auto& got = std::get<Configuration>(result);
    EXPECT_EQ(got.serverPort, want->serverPort);
    EXPECT_EQ(got.serveDirectory, want->serveDirectory);
  } else {
    const auto& got = std::get<Exit>(result);
    EXPECT_EQ(got.status, std::get<Exit>(c.want).status);
    EXPECT_EQ(got.output, std::get<Exit>(c.want).output);
  }
  // Only the two variables of the program are ever read.
  for (const auto& name : asked) EXPECT_TRUE(name == "HTTP_PORT" || name == "HTTP_DIR") << name;
}

Configuration settings(std::int64_t port, std::string dir) { return Configuration{port, std::move(dir)}; }
Exit unknown(const std::string& arg) { return Exit{1, "未知选项: " + arg + "\n" + kUnknownTail}; }
Exit help() { return Exit{0, std::string(helpText())}; }

INSTANTIATE_TEST_SUITE_P(
    All, ParseArgumentListTest,
    ::testing::Values(
        ArgumentsCase{"Defaults", {}, {}, settings(8000, ".")},
        ArgumentsCase{"EnvironmentPort", {{"HTTP_PORT", "9000"}}, {}, settings(9000, ".")},
        ArgumentsCase{"EnvironmentDirectory", {{"HTTP_DIR", "/srv"}}, {}, settings(8000, "/srv")},
        ArgumentsCase{"EnvironmentPortNotANumber", {{"HTTP_PORT", "eighty"}}, {}, settings(8000, ".")},
        ArgumentsCase{"EnvironmentPortWithSpace", {{"HTTP_PORT", " 9000"}}, {}, settings(8000, ".")},
        ArgumentsCase{"EnvironmentPortEmpty", {{"HTTP_PORT", ""}}, {}, settings(8000, ".")},
        ArgumentsCase{"EnvironmentDirectoryEmptyKeepsDefault", {{"HTTP_DIR", ""}}, {}, settings(8000, ".")},
        ArgumentsCase{"EnvironmentDirectoryKeptAsIs", {{"HTTP_DIR", " a//b/ "}}, {}, settings(8000, " a//b/ ")},
        ArgumentsCase{"CommandLineBeatsEnvironment",
                      {{"HTTP_PORT", "9000"}, {"HTTP_DIR", "/env"}},
                      {"-p", "7000", "-d", "/cli"},
                      settings(7000, "/cli")},
        ArgumentsCase{"BadOptionValueKeepsEnvironmentPort", {{"HTTP_PORT", "9000"}}, {"-p", "x"}, settings(9000, ".")},
        ArgumentsCase{"LongForms", {}, {"--port", "81", "--directory", "d"}, settings(81, "d")},
        ArgumentsCase{"LaterOptionWins", {}, {"-p", "1", "--port", "2", "-d", "a", "-d", "b"}, settings(2, "b")},
        ArgumentsCase{"BadPortKeepsEarlierOption", {}, {"-p", "1234", "-p", "abc"}, settings(1234, ".")},
        ArgumentsCase{"BadPortValueIsConsumed", {}, {"-p", "abc", "-d", "x"}, settings(8000, "x")},
        ArgumentsCase{"PortValueHelpIsConsumed", {}, {"-p", "-h"}, settings(8000, ".")},
        ArgumentsCase{"PortZero", {}, {"-p", "0"}, settings(0, ".")},
        ArgumentsCase{"PortNegative", {}, {"-p", "-1"}, settings(-1, ".")},
        ArgumentsCase{"PortHuge", {}, {"-p", "99999"}, settings(99999, ".")},
        ArgumentsCase{"PortOverflowIgnored", {}, {"-p", "9223372036854775808"}, settings(8000, ".")},
        ArgumentsCase{"PortLeadingZeros", {}, {"-p", "+0080"}, settings(80, ".")},
        ArgumentsCase{"DirectoryEmpty", {}, {"-d", ""}, settings(8000, "")},
        ArgumentsCase{"DirectoryLooksLikeOption", {}, {"-d", "-p"}, settings(8000, "-p")},
        ArgumentsCase{"DirectoryHelpWordIsConsumed", {}, {"--directory", "--help"}, settings(8000, "--help")},
        ArgumentsCase{"TrailingPortIgnored", {}, {"-d", "x", "-p"}, settings(8000, "x")},
        ArgumentsCase{"TrailingDirectoryIgnored", {}, {"-p", "5", "--directory"}, settings(5, ".")},
        ArgumentsCase{"Help", {}, {"-h"}, help()},
        ArgumentsCase{"HelpLong", {}, {"--help"}, help()},
        ArgumentsCase{"HelpAfterSettings", {}, {"-p", "1", "-h"}, help()},
        ArgumentsCase{"HelpBeforeUnknown", {}, {"-h", "-x"}, help()},
        ArgumentsCase{"UnknownBeforeHelp", {}, {"-x", "-h"}, unknown("-x")},
        ArgumentsCase{"JoinedValue", {}, {"--port=8080"}, unknown("--port=8080")},
        ArgumentsCase{"JoinedShortValue", {}, {"-p8080"}, unknown("-p8080")},
        ArgumentsCase{"GroupedShortOptions", {}, {"-hp"}, unknown("-hp")},
        ArgumentsCase{"EndOfOptionsMarker", {}, {"--", "-h"}, unknown("--")},
        ArgumentsCase{"Positional", {}, {"/srv"}, unknown("/srv")},
        ArgumentsCase{"UpperCase", {}, {"-P", "80"}, unknown("-P")},
        ArgumentsCase{"LongHelpUpperCase", {}, {"--HELP"}, unknown("--HELP")},
        ArgumentsCase{"EmptyArgument", {}, {""}, unknown("")},
        ArgumentsCase{"UnknownAfterGoodOptions", {}, {"-p", "1", "-d", "x", "y"}, unknown("y")},
        ArgumentsCase{"UnknownKeptByteForByte", {}, {"目录 \t\x01"}, unknown("目录 \t\x01")}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HelpTextTest, SeventeenLinesByteForByte) {
  const std::string_view text = helpText();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1)
    lines.emplace_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "the text must end with a newline";
  const std::vector<std::string> want = {
      "mossgate文件服务器 - 提供目录浏览和文件上传功能",
      "用法: mossgate [选项]",
      "",
      "选项:",
      "  -p, --port <端口号>      指定服务器端口\xEF\xBC\x8C默认值: 8000",
      "  -d, --directory <路径>   指定服务目录\xEF\xBC\x8C默认值: 当前工作目录",
      "  -h, --help               显示此帮助信息",
      "",
      "环境变量:",
      "  HTTP_PORT                设置服务器端口\xEF\xBC\x8C与-p选项功能相同",
      "  HTTP_DIR                 设置服务目录\xEF\xBC\x8C与-d选项功能相同",
      "",
      "示例:",
      "  mossgate               使用默认端口(8000)和当前目录启动服务",
      "  mossgate -p 8080       使用8080端口启动服务",
      "  mossgate -d /home/data 使用默认端口和/home/data目录启动服务",
      "  mossgate -p 8080 -d /home/data 使用8080端口和/home/data目录启动服务",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace mossgate::config
