#include "server/listen.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace server {

bool parseListen(std::string_view text, ListenAddress& listen, std::string& error) {
  ListenAddress result;
  std::string_view port = text;
  std::string_view address;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "--listen " + std::string(text) + ": an IPv6 address is written [ADDR]:PORT";
      return false;
    }
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (address.find(':') != std::string_view::npos) {
      error = "--listen " + std::string(text) + ": an IPv6 address is written [ADDR]:PORT";
      return false;
    }
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    error = "--listen " + std::string(text) + ": the port must be a number from 0 to 65535";
    return false;
  }
  result.port = static_cast<unsigned short>(value);
  if (!address.empty() && address != "localhost") {
    boost::system::error_code bad;
    const boost::asio::ip::address ip = boost::asio::ip::make_address(std::string(address), bad);
    if (bad) {
      error = "--listen " + std::string(text) + ": \"" + std::string(address) +
              "\" is no numeric address";
      return false;
    }
    result.address = ip.to_string();
    result.v6 = ip.is_v6();
    result.loopback = ip.is_loopback();
  }
  listen = result;
  return true;
}

}  // namespace server
