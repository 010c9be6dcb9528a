/*
 * Builds the start-up text by plain appending; the address line takes its port part from
 * listenAddress, so port 8000 ends the URL in ":8000/".
 */
#include "server/banner.h"

namespace mossgate::server {

std::string listenAddress(std::int64_t port) { return ":" + std::to_string(port); }

std::string bannerText(std::int64_t port, std::string_view baseDir, std::string_view address) {
  std::string text = "HTTP服务已启动，端口: " + std::to_string(port) + "\n";
  text += "服务目录: '";
  text += baseDir;
  text += "'\n访问地址: http://";
  text += address;
  text += listenAddress(port);
  text += "/\n按 Ctrl+C 停止服务\n";
  return text;
}

}  // namespace mossgate::server
