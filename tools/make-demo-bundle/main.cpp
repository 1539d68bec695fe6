// make-demo-bundle <unlock code> <content.json> <bundle.enc>
// Seals a demo bundle: the content is a payload object ({"cameras": [...], "enrol_code": ...,
// "cloud_base": ...}) or a bare list of cameras, checked the way setup will read it.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "agent/pkg/demo/demo.hpp"

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 4) {
    fmt::print(stderr, "usage: make-demo-bundle <unlock code> <content.json> <bundle.enc>\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    fmt::print(stderr, "make-demo-bundle: cannot read {}\n", argv[2]);
    return 1;
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto d = demo::Decode(content); d.err) {
    fmt::print(stderr, "make-demo-bundle: {} does not parse: {}\n", argv[2], d.err->text());
    return 1;
  }
  auto bundle = demo::Seal(argv[1], content);
  if (!bundle) {
    fmt::print(stderr, "make-demo-bundle: {}\n", bundle.error().text());
    return 1;
  }
  std::string tmp = std::string(argv[3]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bundle->data(), static_cast<std::streamsize>(bundle->size()));
    if (!out.flush()) {
      fmt::print(stderr, "make-demo-bundle: cannot write {}\n", tmp);
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[3]) != 0) {
    fmt::print(stderr, "make-demo-bundle: cannot write {}\n", argv[3]);
    return 1;
  }
  fmt::print("{}: {} bytes\n", argv[3], bundle->size());
  return 0;
}
