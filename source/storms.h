// Storms: oval vortices in the bands. Placed and gridded at render preparation; a sample reads
// only the grid cell it falls in.
#pragma once

#include <cstdint>
#include <vector>

#include "planet_flow.h"
#include "sdk.h"

// The latitude the band lookup takes and the storms' colour shift at one sample.
struct StormShift {
  sdk::Float v;
  sdk::Float weight;  // 0: the colour stays
  sdk::Color color;
};

class StormField {
 public:
  // At their defaults there are no storms.
  static void WriteDefaults(sdk::ParameterContainer& data);
  // Places the storms the node's parameters ask for, round on the sphere when the planet flows
  // on the sphere, carried by its drift; without the memory for them there are none.
  void prepare(const sdk::ParameterContainer& data, bool linearColors,
               const PlanetSettings& planet);
  bool empty() const { return storms.empty(); }
  // The shift at (u, v), which every storm sees undistorted. Only while not empty().
  StormShift shift(sdk::Float u, sdk::Float v) const;

 private:
  struct Storm {
    sdk::Float u, v;  // centre, u in [0, 1)
    sdk::Float size;  // north-south radius in v
    sdk::Float kx;    // u offset to the storm's round frame (times cos latitude on the sphere)
    sdk::Float ky;    // v offset to the round frame: 1 / size
    sdk::Float swirl;
    sdk::Float strength;
    sdk::Color color;
  };
  void place(const sdk::ParameterContainer& data, bool linearColors, const PlanetSettings& planet);
  bool fit(Storm& storm, sdk::Float aspect) const;
  void grid();

  // The storms and the grid of the storms each cell touches: cell c lists
  // cellList[cellStart[c]] up to cellStart[c + 1].
  std::vector<Storm> storms;
  std::vector<uint32_t> cellStart;
  std::vector<uint32_t> cellList;
  bool sphere = false;  // storms are round on the sphere rather than on the map
};
