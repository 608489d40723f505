// nimbara-render --view cube: six square faces in OpenGL's convention, each texel the sample at
// the direction through its centre, seamless across the faces' edges, with --samples,
// --region, --frames, PNG and EXR as for maps.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "host/image.h"
#include "nimbara_math.h"

namespace {

using nbtest::readText;
using nbtest::Result;
namespace fs = std::filesystem;

// OpenGL's order of faces, GL_TEXTURE_CUBE_MAP_POSITIVE_X + index.
const std::array<const char*, 6> kFaces = {"px", "nx", "py", "ny", "pz", "nz"};

struct Direction {
  double x, y, z;
};

// OpenGL's face selection (the major axis) and its (sc, tc) for a direction, written from the
// cube-map table OpenGL publishes: a texel (i, j) of a W×W face covers s in [i, i + 1) / W
// and t in [j, j + 1) / W, s = (sc / |ma| + 1) / 2 and t = (tc / |ma| + 1) / 2.
struct Texel {
  int face;
  int x, y;
};

Texel lookUp(const Direction& d, int side) {
  const double ax = std::abs(d.x), ay = std::abs(d.y), az = std::abs(d.z);
  int face = 0;
  double sc = 0, tc = 0, ma = 0;
  if (ax >= ay && ax >= az) {
    face = d.x > 0 ? 0 : 1;
    sc = d.x > 0 ? -d.z : d.z;
    tc = -d.y;
    ma = ax;
  } else if (ay >= az) {
    face = d.y > 0 ? 2 : 3;
    sc = d.x;
    tc = d.y > 0 ? d.z : -d.z;
    ma = ay;
  } else {
    face = d.z > 0 ? 4 : 5;
    sc = d.z > 0 ? d.x : -d.x;
    tc = -d.y;
    ma = az;
  }
  const auto index = [side](double c) {
    return std::clamp(static_cast<int>(std::floor((c + 1.0) / 2.0 * side)), 0, side - 1);
  };
  return Texel{face, index(sc / ma), index(tc / ma)};
}

// The direction that lookUp() takes to face coordinates (sc, tc) of `face`.
Direction onFace(int face, double sc, double tc) {
  switch (face) {
    case 0:
      return {1, -tc, -sc};
    case 1:
      return {-1, -tc, sc};
    case 2:
      return {sc, 1, tc};
    case 3:
      return {sc, -1, -tc};
    case 4:
      return {sc, -tc, 1};
    default:
      return {-sc, -tc, -1};
  }
}

// Through the centre of texel (x, y), or of a texel beside the face for x or y of -1 or side.
Direction throughTexel(int face, int x, int y, int side) {
  return onFace(face, (2.0 * x + 1 - side) / side, (2.0 * y + 1 - side) / side);
}

// The texture position in a direction: longitude u with 0.5 towards +z and 0.75 towards +x
// (the sphere view's frame, north along +y), v from the north pole.
std::string position(const Direction& d) {
  double u = 0.5 + nbmath::atan2(d.x, d.z) / (2.0 * std::numbers::pi);
  if (u >= 1.0) u -= 1.0;
  const double v = nbmath::atan2(std::sqrt(d.x * d.x + d.z * d.z), d.y) / std::numbers::pi;
  char text[80];
  std::snprintf(text, sizeof text, "%.17g,%.17g", u, v);
  return text;
}

class RenderCliCube : public nbtest::RenderCli {
 protected:
  // Jovian's flow runs on the sphere, so its colours change with u and v everywhere and have
  // no seam of their own.
  const std::vector<std::string> planet_{"--preset", "jovian"};

  std::vector<std::string> with(std::vector<std::string> extra) const {
    std::vector<std::string> a = planet_;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The six faces of `name`.exr (float), rendered with `extra`.
  std::array<host::Image, 6> faces(const std::string& name, int side,
                                   std::vector<std::string> extra = {}) {
    std::vector<std::string> a =
        with({"--view", "cube", "--size", std::to_string(side) + "x" + std::to_string(side),
              "--exr-type", "float", "-o", name + ".exr", "-q"});
    a.insert(a.end(), extra.begin(), extra.end());
    const Result r = run(a);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0) << r.err;
    std::array<host::Image, 6> out;
    for (size_t f = 0; f < kFaces.size(); ++f) {
      out[f] = readBack(work_ / (name + "-" + kFaces[f] + ".exr"));
      EXPECT_EQ(out[f].channels, 3);
      if (extra.empty()) {
        EXPECT_TRUE(out[f].width == side && out[f].height == side);
      }
    }
    return out;
  }
};

// The test's own table agrees with OpenGL's lookup: every texel centre leads back to itself.
TEST_F(RenderCliCube, TexelCentresLeadBackToTheirTexels) {
  constexpr int kSide = 9;
  for (int f = 0; f < 6; ++f) {
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const Texel t = lookUp(throughTexel(f, x, y, kSide), kSide);
        ASSERT_EQ(t.face, f) << x << "," << y;
        ASSERT_EQ(t.x, x) << kFaces[f] << " " << x << "," << y;
        ASSERT_EQ(t.y, y) << kFaces[f] << " " << x << "," << y;
      }
    }
  }
}

// Each texel is the sample at the direction through its centre, as --probe gives it, and
// --probe-pixel FACE,X,Y prints it. An odd size puts a texel centre on each pole and on the
// axes.
TEST_F(RenderCliCube, TexelsAreTheSamplesAtTheirDirections) {
  constexpr int kSide = 7;
  const std::array<host::Image, 6> cube = faces("cube", kSide);
  const std::vector<std::pair<int, int>> texels{{0, 0}, {6, 3}, {3, 3}, {2, 6}};
  for (int f = 0; f < 6; ++f) {
    for (const auto& [x, y] : texels) {
      SCOPED_TRACE(std::string(kFaces[f]) + " " + std::to_string(x) + "," + std::to_string(y));
      const std::vector<double> at =
          probe(with({"--probe", position(throughTexel(f, x, y, kSide))}));
      ASSERT_EQ(at.size(), 3u);
      const float* texel = cube[static_cast<size_t>(f)].at(x, y);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(texel[c], static_cast<float>(at[c])) << c;
      const std::string pixel =
          std::string(kFaces[f]) + "," + std::to_string(x) + "," + std::to_string(y);
      EXPECT_EQ(probe(with({"--view", "cube", "--size", "7x7", "--probe-pixel", pixel})), at);
    }
  }
}

// Along every side of every face, the step from a border texel to its neighbour on the next
// face (found by OpenGL's lookup of the direction through the texel position beyond the side)
// is about the steps inside the two faces, from the border texel inwards and from the
// neighbour on: a face turned or mirrored breaks that at once.
TEST_F(RenderCliCube, FacesMeetWithoutSeams) {
  constexpr int kSide = 128;
  const std::array<host::Image, 6> cube = faces("cube", kSide);
  const auto texel = [&](int face, int x, int y) {
    const Texel t = lookUp(throughTexel(face, x, y, kSide), kSide);
    return cube[static_cast<size_t>(t.face)].at(t.x, t.y);
  };
  const auto distance = [](const float* a, const float* b) {
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
  };
  struct Side {
    const char* name;
    int x, y;    // the border texel at step 0
    int ix, iy;  // the step along the side
    int dx, dy;  // the step outwards
  };
  const Side sides[] = {{"left", 0, 0, 0, 1, -1, 0},
                        {"right", kSide - 1, 0, 0, 1, 1, 0},
                        {"top", 0, 0, 1, 0, 0, -1},
                        {"bottom", 0, kSide - 1, 1, 0, 0, 1}};
  for (int f = 0; f < 6; ++f) {
    for (const Side& s : sides) {
      double across = 0, inside = 0;
      for (int i = 0; i < kSide; ++i) {
        const int x = s.x + i * s.ix, y = s.y + i * s.iy;
        ASSERT_NE(lookUp(throughTexel(f, x + s.dx, y + s.dy, kSide), kSide).face, f);
        const float* edge = texel(f, x, y);
        const float* beyond = texel(f, x + s.dx, y + s.dy);
        across += distance(edge, beyond);
        inside += distance(edge, texel(f, x - s.dx, y - s.dy));
        inside += distance(beyond, texel(f, x + 2 * s.dx, y + 2 * s.dy));
      }
      ASSERT_GT(inside, 0);
      EXPECT_LT(2 * across / inside, 1.5) << kFaces[f] << " " << s.name << ": mean step across "
                                          << across / kSide << ", inside " << inside / 2 / kSide;
    }
  }
}

// --samples, --region and --frames work on each face as on a map; every face holds the
// picture's text.
TEST_F(RenderCliCube, FacesTakeSamplesRegionsAndFrames) {
  constexpr int kSide = 12;
  const std::array<host::Image, 6> whole = faces("whole", kSide, {"--samples", "2"});
  const std::array<host::Image, 6> tile =
      faces("tile", kSide, {"--samples", "2", "--region", "3,5,6,4"});
  for (size_t f = 0; f < 6; ++f) {
    SCOPED_TRACE(kFaces[f]);
    ASSERT_EQ(tile[f].width, 6);
    ASSERT_EQ(tile[f].height, 4);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 6; ++x) {
        for (int c = 0; c < 3; ++c) ASSERT_EQ(tile[f].at(x, y)[c], whole[f].at(x + 3, y + 5)[c]);
      }
    }
    host::ImageText text;
    std::string error;
    ASSERT_TRUE(
        host::readImageText(work_ / ("whole-" + std::string(kFaces[f]) + ".exr"), text, error))
        << error;
    host::ImageText first;
    ASSERT_TRUE(host::readImageText(work_ / "whole-px.exr", first, error)) << error;
    EXPECT_EQ(text, first);
    bool preset = false, software = false;
    for (const auto& [key, value] : text) {
      preset = preset || (key == "nimbara-preset" && !value.empty());
      software = software || (key == "Software" && value.rfind("nimbara-render", 0) == 0);
    }
    EXPECT_TRUE(preset && software);
  }
  // A sub-sampled texel, as --probe-pixel sees it.
  const std::vector<double> texel = probe(
      with({"--view", "cube", "--size", "12x12", "--samples", "2", "--probe-pixel", "ny,7,2"}));
  for (int c = 0; c < 3; ++c) EXPECT_EQ(whole[3].at(7, 2)[c], static_cast<float>(texel[c]));

  // Frames: six faces each, 8-bit PNG, named NAME.FRAME-FACE.png.
  const Result r = run(with({"--view", "cube", "--size", "8x8", "--frames", "1-2", "--set",
                             "NIMBARA_ANIMATION_SPEED=1", "-o", "seq.#.png"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("wrote 2 frames of 6 faces, seq.1-px.png to seq.2-nz.png (8\u00d78, "),
            std::string::npos)
      << r.err;
  std::vector<std::string> expected{"seq.1-nx.png", "seq.1-ny.png", "seq.1-nz.png", "seq.1-px.png",
                                    "seq.1-py.png", "seq.1-pz.png", "seq.2-nx.png", "seq.2-ny.png",
                                    "seq.2-nz.png", "seq.2-px.png", "seq.2-py.png", "seq.2-pz.png"};
  std::vector<std::string> written;
  for (const std::string& name : workEntries()) {
    if (name.rfind("seq.", 0) == 0) written.push_back(name);
  }
  EXPECT_EQ(written, expected);
  for (const std::string& name : expected) {
    host::ImageSamples samples;
    std::string error;
    ASSERT_TRUE(host::readImageSamples(work_ / name, samples, error)) << error;
    EXPECT_EQ(samples.type, host::ImageSamples::Type::U8);
    EXPECT_EQ(samples.width, 8);
    EXPECT_EQ(samples.height, 8);
  }
  EXPECT_NE(readText(work_ / "seq.1-pz.png"), readText(work_ / "seq.2-pz.png"));
}

TEST_F(RenderCliCube, BadCubeInputWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--view", "cube", "--size", "64x32", "-o", "c.png"},
       "--size '64x32': the faces of --view cube are square"},
      {{"--view", "cube", "--probe-pixel", "3,4"}, "expected FACE,X,Y"},
      {{"--view", "cube", "--probe-pixel", "top,3,4"}, "FACE one of px, nx, py, ny, pz, nz"},
      {{"--view", "cube", "--size", "8x8", "--probe-pixel", "pz,8,0"}, "inside the 8x8 face"},
      {{"--view", "cube", "--probe-pixel", "pz,1.5,0"}, "whole X,Y"},
      // Without --size the faces are 1024×1024.
      {{"--view", "cube", "--probe-pixel", "nz,0,1024"}, "inside the 1024x1024 face"},
      {{"--view", "cubes"}, "expected texture, sphere or cube"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    expectBadInput(run(c.args), c.message);
  }
  EXPECT_EQ(probe({"--view", "cube", "--probe-pixel", "nz,1023,1023"}).size(), 3u);

  // A face that could not be written is found before any face is.
  fs::create_directory(work_ / "c-ny.png");
  const Result r = run({"--view", "cube", "--size", "8x8", "-o", "c.png"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("c-ny.png"), std::string::npos) << r.err;
  EXPECT_EQ(workEntries(), std::vector<std::string>{"c-ny.png"});
}

}  // namespace
