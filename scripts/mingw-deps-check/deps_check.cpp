// Writes and reads back a PNG and an EXR, and sums in parallel with TBB.
#include <ImfArray.h>
#include <ImfRgbaFile.h>
#include <gtest/gtest.h>
#include <png.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>
#include <toml++/toml.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Failures are counted, not fatal, so a failed check does not keep the later ones from running.
// main turns the count into the exit status.
int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

bool png_round_trip(const char* path) {
  constexpr int w = 7, h = 5;
  std::vector<png_byte> pixels(w * h * 3);
  // The product is cut to a byte, so the pattern wraps: i = 7 gives 259, stored as 3. Neighbouring
  // bytes differ, which lets a shifted row or swapped channel show up.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<png_byte>(i * 37);
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = w;
  out.height = h;
  out.format = PNG_FORMAT_RGB;
  // A row stride of 0 tells libpng that the rows are tightly packed, as they are in this vector of
  // 7 * 5 * 3 = 105 bytes.
  if (!png_image_write_to_file(&out, path, 0, pixels.data(), 0, nullptr)) return false;
  png_image in{};
  in.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&in, path)) return false;
  // The format has to be set between the two read calls: the first fills it in from the file, and
  // PNG_IMAGE_SIZE and the second both depend on it.
  in.format = PNG_FORMAT_RGB;
  std::vector<png_byte> back(PNG_IMAGE_SIZE(in));
  if (!png_image_finish_read(&in, nullptr, back.data(), 0, nullptr)) return false;
  return in.width == w && in.height == h && back == pixels;
}

bool exr_round_trip(const char* path) {
  constexpr int w = 9, h = 4;
  Imf::Array2D<Imf::Rgba> pixels(h, w);
  // Multiples of 0.25 and 0.5 this small are exact in the 16-bit floats of Rgba, so the comparison
  // at the end can demand equality.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels[y][x] = Imf::Rgba(0.25f * x, 0.5f * y, 1.0f, 1.0f);
  {
    // The enclosing block destroys the writer, which closes the file, before it is opened for
    // reading.
    Imf::RgbaOutputFile file(path, w, h, Imf::WRITE_RGBA, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y,
                             Imf::ZIP_COMPRESSION);
    // Strides count pixels here, not bytes.
    file.setFrameBuffer(&pixels[0][0], 1, w);
    file.writePixels(h);
  }
  Imf::RgbaInputFile file(path);
  const Imath::Box2i dw = file.dataWindow();
  if (dw.max.x - dw.min.x + 1 != w || dw.max.y - dw.min.y + 1 != h) return false;
  Imf::Array2D<Imf::Rgba> back(h, w);
  file.setFrameBuffer(&back[0][0], 1, w);
  file.readPixels(dw.min.y, dw.max.y);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (float(back[y][x].r) != 0.25f * x || float(back[y][x].g) != 0.5f * y) return false;
  return true;
}

}  // namespace

int main() {
  check(png_round_trip("deps_check.png"), "libpng writes and reads back a PNG");
  check(exr_round_trip("deps_check.exr"), "OpenEXR writes and reads back a ZIP-compressed EXR");
  std::remove("deps_check.png");
  std::remove("deps_check.exr");

  const std::int64_t sum = tbb::parallel_reduce(
      tbb::blocked_range<std::int64_t>(0, 1000000), std::int64_t{0},
      [](const tbb::blocked_range<std::int64_t>& r, std::int64_t acc) {
        // acc may already hold the sum of earlier ranges, so it is continued, not restarted.
        for (std::int64_t i = r.begin(); i != r.end(); ++i) acc += i;
        return acc;
      },
      [](std::int64_t a, std::int64_t b) { return a + b; });
  // 999999 * 1000000 / 2, which needs more than 32 bits.
  check(sum == std::int64_t{499999500000}, "TBB sums in parallel");
  std::printf("TBB threads: %d\n", tbb::this_task_arena::max_concurrency());

  const auto table = toml::parse("answer = 42");
  // A missing key yields 0 and fails the check.
  check(table["answer"].value_or(0) == 42, "toml++ parses header-only");
  CLI::App app{"check"};
  int n = 0;
  app.add_option("-n", n);
  const char* argv[] = {"check", "-n", "3"};
  app.parse(3, argv);
  check(n == 3, "CLI11 parses an option");
  // The call makes the linker pull in GoogleTest. The list is empty because InitGoogleTest has not
  // run.
  check(::testing::internal::GetArgvs().empty(), "GoogleTest links");
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
