// linesplit: the floor the log reader is measured against. Reads a file the way lumivarwexal-logread
// does (4 MiB chunks through stdio) and cuts it into lines with memchr, carrying a partial line across
// chunks, and prints the number of lines and their total length so the work cannot be skipped.
//
//   linesplit FILE
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: linesplit FILE\n");
    return 2;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(argv[1], "rb"), &std::fclose);
  if (!file) {
    std::fprintf(stderr, "linesplit: cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<char> buf(4 << 20);
  unsigned long long lines = 0, bytes = 0, pending = 0;
  while (true) {
    size_t n = std::fread(buf.data(), 1, buf.size(), file.get());
    if (n == 0) break;
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) {
        pending += static_cast<unsigned long long>(end - p);
        break;
      }
      bytes += pending + static_cast<unsigned long long>(nl - p);
      pending = 0;
      ++lines;
      p = nl + 1;
    }
  }
  if (pending > 0) {
    bytes += pending;
    ++lines;
  }
  std::printf("%llu lines, %llu bytes\n", lines, bytes);
  return 0;
}
