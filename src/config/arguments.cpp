/*
 * Turns the environment and the command line into the server's settings, or into an order to end
 * the process. parseArgumentList decides everything from its parameters and returns a variant.
 * parseArguments feeds it the process's own arguments and variables, and is the one place that
 * prints and exits.
 */
#include "config/arguments.h"

#include <cstdlib>

#include "base/decimal.h"
#include "base/log.h"

namespace mossgate::config {

std::string_view helpText() {
  return "mossgate文件服务器 - 提供目录浏览和文件上传功能\n"
         "用法: mossgate [选项]\n"
         "\n"
         "选项:\n"
         "  -p, --port <端口号>      指定服务器端口，默认值: 8000\n"
         "  -d, --directory <路径>   指定服务目录，默认值: 当前工作目录\n"
         "  -h, --help               显示此帮助信息\n"
         "\n"
         "环境变量:\n"
         "  HTTP_PORT                设置服务器端口，与-p选项功能相同\n"
         "  HTTP_DIR                 设置服务目录，与-d选项功能相同\n"
         "\n"
         "示例:\n"
         "  mossgate               使用默认端口(8000)和当前目录启动服务\n"
         "  mossgate -p 8080       使用8080端口启动服务\n"
         "  mossgate -d /home/data 使用默认端口和/home/data目录启动服务\n"
         "  mossgate -p 8080 -d /home/data 使用8080端口和/home/data目录启动服务\n";
}

std::variant<Configuration, Exit> parseArgumentList(const std::vector<std::string>& args,
                                                    const EnvironmentLookup& environment) {
  Configuration config;
  if (const std::string port = environment("HTTP_PORT"); !port.empty()) {
    // A value that does not parse is dropped silently and the port set so far stays, here the
    // default 8000.
    if (const auto value = base::parseDecimal(port, base::kSigned)) config.serverPort = *value;
  }
  if (std::string dir = environment("HTTP_DIR"); !dir.empty()) config.serveDirectory = std::move(dir);

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "-p" || arg == "--port") {
      if (!hasValue) break;  // a trailing option is ignored
      // The value is consumed whether it parses or not, and never read as an option.
      if (const auto value = base::parseDecimal(args[++i], base::kSigned)) config.serverPort = *value;
    } else if (arg == "-d" || arg == "--directory") {
      if (!hasValue) break;
      // The next word is taken whatever it looks like: -d -h serves a directory named -h and shows
      // no help.
      config.serveDirectory = args[++i];
    } else if (arg == "-h" || arg == "--help") {
      // Words are judged from left to right and the first that ends the process wins: -h --bad
      // gives status 0, --bad -h status 1.
      return Exit{0, std::string(helpText())};
    } else {
      return Exit{1, "未知选项: " + arg + "\n使用 -h 或 --help 查看帮助信息\n"};
    }
  }
  return config;
}

Configuration parseArguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto result = parseArgumentList(args, [](const char* name) {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  });
  if (auto* exit = std::get_if<Exit>(&result)) {
    base::printOut(exit->output);
    std::exit(exit->status);
  }
  // std::exit does not return, so the variant holds a Configuration here.
  return std::get<Configuration>(std::move(result));
}

}  // namespace mossgate::config
