// Times the transfer-image path (open, decode, convert to RGB, encode the BMP
// image bytes) on large files. scripts/bench.sh runs it.
//
//   image_bench gen <out.ppm> <width> <height>
//   image_bench once <file.jpg|file.png>
//       one decode in this process: "ms <time> peak <bytes> bmp <bytes>",
//       peak being how far the process's peak working set rose above its
//       working set before the decode
//   image_bench time <runs> <file.jpg|file.png> [<reference.ppm>]...
//       (not on Windows) in-process runs next to Debian's command-line
//       converters on the same files, run after run in turn; the medians
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "image_codec.h"
#include "image_file.h"

#ifndef _WIN32
// time_tool passes this to the child, so the tool runs with the bench's own environment. POSIX
// leaves the declaration to the program.
extern char** environ;
#endif

namespace img = lumenfeed::image;
using Clock = std::chrono::steady_clock;

namespace {

// A picture with smooth shading, edges and a little grain, so that neither
// codec sees something unrealistically easy.
int generate(const char* path, int width, int height) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    std::vector<unsigned char> row(std::size_t(width) * 3);
    // A fixed seed makes the same size give the same pixels every time, so timings of separately
    // generated files stay comparable.
    std::uint32_t seed = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, shifted to -8 to 7. The low bits of such a generator
            // repeat with short periods and would show as a pattern.
            int grain = int(seed >> 28) - 8;
            // Fractions of the size rather than pixels, so the shapes scale with the picture.
            double fx = double(x) / width, fy = double(y) / height;
            double wave = std::sin(fx * 17.0 + std::cos(fy * 11.0) * 3.0);
            bool disc = (fx - 0.6) * (fx - 0.6) + (fy - 0.4) * (fy - 0.4) < 0.04;
            int r = int(120 + 90 * wave * fy) + (disc ? 60 : 0) + grain;
            int g = int(80 + 140 * fx) - (disc ? 40 : 0) + grain;
            int b = int(60 + 150 * (1 - fy) + 30 * std::sin(fy * 40.0)) + grain;
            row[3 * x + 0] = static_cast<unsigned char>(std::clamp(r, 0, 255));
            row[3 * x + 1] = static_cast<unsigned char>(std::clamp(g, 0, 255));
            row[3 * x + 2] = static_cast<unsigned char>(std::clamp(b, 0, 255));
        }
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
    }
    // A failed open or write leaves the stream in a failed state, so one test after the loop is
    // enough.
    return out ? 0 : 1;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty. An even
// count averages the middle two: 1, 2, 3, 4 gives 2.5. Its caller is compiled out on Windows,
// hence the attribute.
[[maybe_unused]] double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One run of ours; the BMP bytes are kept only long enough to check them.
double time_ours(const std::string& path, img::Format format, ::ImageBytes* keep) {
    // The clock starts before the open because the tools' times include opening their input too.
    auto start = Clock::now();
    auto file = img::FileSource::open(path);
    if (!file) {
        std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), file.error().message.c_str());
        std::exit(1);
    }
    auto bmp = img::decode_to_bmp(format, file.value());
    // Read before the result is checked or moved, so only the open and the decode are counted.
    double t = seconds_since(start);
    if (!bmp) {
        std::fprintf(stderr, "cannot decode %s: %s\n", path.c_str(), bmp.error().message.c_str());
        std::exit(1);
    }
    // Without keep the picture is freed on return, after t was taken, so releasing it is not
    // timed.
    if (keep) *keep = std::move(bmp.value());
    return t;
}

// The working set now and its peak so far, in bytes.
struct WorkingSet {
    std::uint64_t now = 0, peak = 0;
};

// The peak is a high-water mark of the whole process, which is why once does a single decode. Both
// values stay 0 when the system gives no answer.
WorkingSet working_set() {
    WorkingSet ws;
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        ws.now = counters.WorkingSetSize;
        ws.peak = counters.PeakWorkingSetSize;
    }
#else
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        unsigned long long kb = 0;
        // sscanf returns 1 only when the label matched and a number followed, so other lines
        // change nothing. The kernel reports kB, hence the factor.
        if (std::sscanf(line.c_str(), "VmRSS: %llu", &kb) == 1) ws.now = kb * 1024;
        if (std::sscanf(line.c_str(), "VmHWM: %llu", &kb) == 1) ws.peak = kb * 1024;
    }
#endif
    return ws;
}

int once(const std::string& path) {
    auto format = img::format_for_path(path);
    if (!format) {
        std::fprintf(stderr, "no decoder for %s\n", path.c_str());
        return 1;
    }
    WorkingSet before = working_set();
    ::ImageBytes bmp;
    double t = time_ours(path, *format, &bmp);
    WorkingSet after = working_set();
    // The values are unsigned, so a peak below the starting value must give 0 instead of wrapping
    // to a huge number.
    std::uint64_t rise = after.peak > before.now ? after.peak - before.now : 0;
    std::printf("ms %.1f peak %llu bmp %llu\n", t * 1000, static_cast<unsigned long long>(rise),
                static_cast<unsigned long long>(bmp.size()));
    return 0;
}

#ifndef _WIN32
// One run of a command with its output thrown away.
double time_tool(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is discarded; the tool's error messages still reach the terminal.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers borrow from argv's strings, which outlive the call. The list must end with a
    // null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0]);
        std::exit(1);
    }
    int status = 0;
    // Waiting for the exit makes the time cover the tool's whole run, process start included.
    waitpid(pid, &status, 0);
    double t = seconds_since(start);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0]);
        std::exit(1);
    }
    return t;
}

// The PPM's pixels against the BMP's: a lossless decode must match exactly.
bool same_pixels(const std::string& ppm_path, const ::ImageBytes& bmp) {
    std::ifstream in(ppm_path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    // Exactly one whitespace byte separates the header from the pixels. Skipping more could
    // swallow pixel bytes that happen to equal a space or newline.
    in.get();
    std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
    in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    if (!in || bmp.size() < 54) return false;
    // BMP rows are padded to a multiple of four bytes: width 5 needs 15 bytes and takes 16.
    std::size_t stride = (std::size_t(w) * 3 + 3) & ~std::size_t(3);
    for (int y = 0; y < h; ++y) {
        // The BMP's rows run bottom-up after 54 header bytes, so picture row 0 is the last one
        // stored. Its pixels are blue, green, red, so the comparison below crosses the outer
        // channels.
        const unsigned char* row = bmp.data() + 54 + std::size_t(h - 1 - y) * stride;
        const unsigned char* want = rgb.data() + std::size_t(y) * w * 3;
        for (int x = 0; x < w; ++x)
            if (row[3 * x] != want[3 * x + 2] || row[3 * x + 1] != want[3 * x + 1] || row[3 * x + 2] != want[3 * x])
                return false;
    }
    return true;
}

int time_files(int runs, const std::vector<std::string>& files, const std::string& reference) {
    std::printf("%-28s %10s %10s %12s %8s\n", "file", "ours ms", "tool ms", "tool", "ratio");
    for (const std::string& path : files) {
        auto format = img::format_for_path(path);
        if (!format) {
            std::fprintf(stderr, "no decoder for %s\n", path.c_str());
            return 1;
        }
        std::vector<std::string> tool = *format == img::Format::Jpeg
                                            ? std::vector<std::string>{"djpeg", "-bmp", path}
                                            : std::vector<std::string>{"pngtopnm", path};
        ::ImageBytes bmp;
        time_ours(path, *format, &bmp);  // warm the page cache for both sides
        time_tool(tool);
        // JPEG is left out because decoders may round differently. Each PNG is held against the
        // same reference, so all PNGs in one call must show that picture.
        if (*format == img::Format::Png && !reference.empty() && !same_pixels(reference, bmp)) {
            std::fprintf(stderr, "%s: decoded pixels differ from %s\n", path.c_str(), reference.c_str());
            return 1;
        }
        // Frees the checked picture so that it does not take up memory during the timed runs.
        bmp = {};
        std::vector<double> ours, theirs;
        // Alternating the two sides spreads drift in machine load or clock speed over both.
        for (int i = 0; i < runs; ++i) {
            ours.push_back(time_ours(path, *format, nullptr));
            theirs.push_back(time_tool(tool));
        }
        double a = median(ours) * 1000, b = median(theirs) * 1000;
        // Without a slash, npos + 1 wraps to 0 and the whole path is kept.
        std::string name = path.substr(path.find_last_of('/') + 1);
        // Above 1 means ours is slower: 30 ms against 20 ms prints 1.50x.
        std::printf("%-28s %10.1f %10.1f %12s %7.2fx\n", name.c_str(), a, b, tool[0].c_str(), a / b);
    }
    return 0;
}

#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "gen") == 0) return generate(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 3 && std::strcmp(argv[1], "once") == 0) return once(argv[2]);
#ifndef _WIN32
    if (argc >= 4 && std::strcmp(argv[1], "time") == 0) {
        // atoi gives 0 for text that is no number; at least one run keeps median's input
        // non-empty.
        int runs = std::max(1, std::atoi(argv[2]));
        std::vector<std::string> files;
        std::string reference;
        for (int i = 3; i < argc; ++i) {
            std::string a = argv[i];
            // The length test keeps the subtraction from wrapping. A reference may stand anywhere
            // among the files, and the last one given wins.
            if (a.size() > 4 && a.compare(a.size() - 4, 4, ".ppm") == 0) {
                reference = a;
            } else {
                files.push_back(a);
            }
        }
        return time_files(runs, files, reference);
    }
#endif
    // Unknown modes and wrong argument counts end here with 2, distinct from the 1 of a failed
    // run.
    std::fprintf(stderr, "usage: %s gen <out.ppm> <w> <h> | once <file> | time <runs> <files...> [reference.ppm]\n",
                 argv[0]);
    return 2;
}
