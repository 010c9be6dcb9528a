// The four lines printed once the server is set up, before it listens:
//   HTTP服务已启动，端口: 8000
//   服务目录: '/srv/data'
//   访问地址: http://192.168.1.5:8000/
//   按 Ctrl+C 停止服务
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace mossgate::server {

// The listen address: ":" and the port in decimal, whatever its range.
std::string listenAddress(std::int64_t port);

std::string bannerText(std::int64_t port, std::string_view baseDir, std::string_view address);

}  // namespace mossgate::server
