// Storms: oval vortices in the bands. Placed and gridded at render preparation; a sample reads
// only the grid cell it falls in.
#pragma once

#include <cstdint>
#include <vector>

#include "planet_flow.h"
#include "sdk.h"

// What the storms make of one sample: the position the flow and the band lookup take, and
// their colour shift.
struct StormShift {
  sdk::Float u, v;
  sdk::Float weight;  // 0: the colour stays
  sdk::Color color;
  bool moved = false;  // within some storm's reach: u and v may differ from the sample's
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
  // The shift at the undistorted (u, v), which every storm sees, so that its outline and
  // colour keep their oval under any flow. Only while not empty().
  StormShift shift(sdk::Float u, sdk::Float v) const;

 private:
  struct Storm {
    sdk::Float u, v;  // centre, u in [0, 1)
    sdk::Float size;  // north-south radius in v
    sdk::Float kx;    // u offset to the storm's round frame (times cos latitude on the sphere)
    sdk::Float ky;    // v offset to the round frame: 1 / size
    sdk::Float aspect;
    sdk::Float swirl;
    sdk::Float strength;
    sdk::Color color;
    // The vortex shape: how much of the bands the collar deflects (0 to 0.95), concentric
    // rings, the wake's strength, its length in radii and its side (+1 east, -1 west), the
    // rim's darkening (negative) or brightening.
    sdk::Float collar = 0;
    sdk::Float rings = 0;
    sdk::Float wake = 0;
    sdk::Float wakeLength = 0;
    sdk::Float wakeSide = 1;
    sdk::Float wakeNoise = 0;  // the storm's own offset into the wake's noise
    sdk::Float rim = 0;
    sdk::Float reach = 1;   // radius of everything it changes, in radii
    sdk::Float reach2 = 1;  // its square
  };
  // The shape of one storm as the node's parameters give it.
  struct Shape {
    sdk::Float aspect, swirl, strength, collar, rings, wake, rim;
  };
  void place(const sdk::ParameterContainer& data, bool linearColors, const PlanetSettings& planet);
  bool fit(Storm& storm, sdk::Float aspect) const;
  // Sets the storm's shape and the reach that follows from it, once it is fitted.
  void shape(Storm& storm, const Shape& shape, sdk::Float wakeSide) const;
  void grid();

  // The storms and the grid of the storms each cell touches: cell c lists
  // cellList[cellStart[c]] up to cellStart[c + 1].
  std::vector<Storm> storms;
  std::vector<uint32_t> cellStart;
  std::vector<uint32_t> cellList;
  bool sphere = false;  // storms are round on the sphere rather than on the map
  // Shared by every storm: the collar's reach and the rings' count.
  sdk::Float collarReach2 = 9;
  sdk::Float collarReachInverse2 = 1.0 / 9;
  sdk::Float ringCount = 3;
  sdk::Float wakeLength = 4;
};
