// Parameter containers, generic values and node parameters, through the host table.
#include <gtest/gtest.h>

#include <string>

#include "host/objects.h"

namespace {

// The container, data, gradient and parameter calls made through T() use the table's function
// pointers; the host objects are touched directly where a test needs to look behind that
// interface.
const HostTable& T() {
  return host::defaultTable();
}

// Knots built here differ only in position and colour; the rest is fixed, so two of them in one
// gradient still count as two.
HostKnot knotAt(double position, HostVector color) {
  return HostKnot{color, 1.0, position, 0.5, 0, HOST_GRADIENT_INTERP_LINEAR};
}

// Exact comparison is right here because the vectors are stored and read back without any
// arithmetic.
bool sameVector(HostVector a, HostVector b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

// What each typed read gives for a container holding exactly one value under ID 1.
struct Reads {
  double f;
  int32_t i;
  uint8_t b;
  HostVector v;
};

// The fallbacks differ from the values the cases below write, so a default can be told from a
// stored value. For the bool this means a fallback of 1 against a written 0.
Reads readAll(const HostContainer* c) {
  return Reads{T().containerGetFloat(c, 1, -1.5), T().containerGetInt32(c, 1, -7),
               T().containerGetBool(c, 1, 1), T().containerGetVector(c, 1, HostVector{9, 9, 9})};
}

TEST(HostContainer, ReadsGiveTheStoredValueOnlyForTheStoredType) {
  struct Case {
    const char* name;
    void (*write)(HostContainer*);
    Reads expected;  // the defaults except for the written type
  };
  // These must match the fallbacks passed in readAll; change both together.
  const Reads defaults{-1.5, -7, 1, HostVector{9, 9, 9}};
  // A stored link, even a null one, answers none of the four typed reads, so it looks the same as
  // an absent ID to them.
  const Case cases[] = {
      {"float",
       [](HostContainer* c) { T().containerSetFloat(c, 1, 0.25); },
       {0.25, -7, 1, HostVector{9, 9, 9}}},
      {"int32",
       [](HostContainer* c) { T().containerSetInt32(c, 1, 42); },
       {-1.5, 42, 1, HostVector{9, 9, 9}}},
      {"bool",
       [](HostContainer* c) { T().containerSetBool(c, 1, 0); },
       {-1.5, -7, 0, HostVector{9, 9, 9}}},
      {"vector",
       [](HostContainer* c) {
         T().containerSetVector(c, 1, HostVector{1, 2, 3});
       },
       {-1.5, -7, 1, HostVector{1, 2, 3}}},
      {"link", [](HostContainer* c) { T().containerSetLink(c, 1, nullptr); }, defaults},
      {"absent", [](HostContainer*) {}, defaults},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HostContainer c;
    k.write(&c);
    const Reads r = readAll(&c);
    EXPECT_EQ(r.f, k.expected.f);
    EXPECT_EQ(r.i, k.expected.i);
    EXPECT_EQ(r.b, k.expected.b);
    EXPECT_TRUE(sameVector(r.v, k.expected.v));
  }
}

TEST(HostContainer, WritesReplaceAValueOfAnotherType) {
  HostContainer c;
  T().containerSetFloat(&c, 5, 1.0);
  T().containerSetInt32(&c, 5, 3);
  // An ID holds one value. The int32 3 has replaced the float, and the float read gives its
  // fallback -1.0 instead of converting 3 to 3.0.
  EXPECT_EQ(T().containerGetFloat(&c, 5, -1.0), -1.0);
  EXPECT_EQ(T().containerGetInt32(&c, 5, 0), 3);
  ASSERT_NE(T().containerGetData(&c, 5), nullptr);
  EXPECT_EQ(T().dataType(T().containerGetData(&c, 5)), host::kDataInt32);
  // An absent ID gives a null pointer, not a pointer to an empty value.
  EXPECT_EQ(T().containerGetData(&c, 6), nullptr);
}

TEST(HostContainer, NullContainerGivesDefaultsAndIgnoresWrites) {
  const Reads r = readAll(nullptr);
  EXPECT_EQ(r.f, -1.5);
  EXPECT_EQ(r.i, -7);
  EXPECT_EQ(T().containerGetData(nullptr, 1), nullptr);
  EXPECT_EQ(T().containerGetLink(nullptr, 1), nullptr);
  // Writes to a null container have no result to inspect; the test passes them by not crashing.
  T().containerSetFloat(nullptr, 1, 1.0);
  T().containerSetData(nullptr, 1, nullptr);
}

TEST(HostContainer, SetDataStoresACopy) {
  HostContainer c;
  HostData* d = T().dataCreate();
  HostGradient* g = T().gradientCreate();
  const HostKnot k = knotAt(0.0, HostVector{1, 0, 0});
  T().gradientInsertKnot(g, &k);
  T().dataSetGradient(d, HOST_DTYPE_GRADIENT, g);
  T().containerSetData(&c, 1003, d);

  // Changing the value afterwards leaves the stored one alone.
  const HostKnot k2 = knotAt(1.0, HostVector{0, 1, 0});
  // The knot goes into the gradient held by d, not into g. Since dataSetGradient already made a
  // copy, changing g would prove nothing about what the container holds.
  T().gradientInsertKnot(T().dataGetGradient(d, HOST_DTYPE_GRADIENT), &k2);
  const HostGradient* stored =
      T().dataGetGradientConst(T().containerGetData(&c, 1003), HOST_DTYPE_GRADIENT);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(T().gradientKnotCount(stored), 1);

  // Handing g to d and d to the container passed on copies only, so both originals are still the
  // test's to free. The stored pointer belongs to c and is not freed.
  T().gradientFree(g);
  T().dataFree(d);
}

TEST(HostContainer, CopyIsDeepAndKeepsLinks) {
  // The target is declared before the containers that link to it and so outlives them.
  host::NodePtr target(T().shaderCreate(HOST_SHADER_COLOR));
  HostContainer original;
  original.setFloat(1, 2.0);
  original.setLink(2, target.get());
  HostGradient g;
  g.insertKnot(knotAt(0.0, HostVector{1, 1, 1}));
  HostData gd;
  gd.setGradient(HOST_DTYPE_GRADIENT, g);
  original.setData(3, gd);

  const HostContainer copy = original;
  original.setFloat(1, 5.0);
  // The gradient is changed in place, inside the original's stored value. If the copy shared it,
  // the copy would count 2 knots below instead of 1.
  original.values[3].gradient(HOST_DTYPE_GRADIENT)->insertKnot(knotAt(1.0, HostVector{}));

  EXPECT_EQ(copy.getFloat(1, 0), 2.0);
  // Deep copying stops at links: the copy refers to the same node, not to a duplicate of it.
  EXPECT_EQ(copy.getLink(2), target.get());
  ASSERT_NE(copy.getData(3), nullptr);
  EXPECT_EQ(copy.getData(3)->gradient(HOST_DTYPE_GRADIENT)->knotCount(), 1);
  EXPECT_EQ(original.getData(3)->gradient(HOST_DTYPE_GRADIENT)->knotCount(), 2);
}

TEST(HostData, GradientAccessIsByDtype) {
  HostData* d = T().dataCreate();
  EXPECT_EQ(T().dataType(d), 0);
  // Asking an empty value for a gradient gives null and does not create one.
  EXPECT_EQ(T().dataGetGradient(d, HOST_DTYPE_GRADIENT), nullptr);

  HostGradient* g = T().gradientCreate();
  T().dataSetGradient(d, HOST_DTYPE_GRADIENT, g);
  EXPECT_EQ(T().dataType(d), HOST_DTYPE_GRADIENT);
  EXPECT_NE(T().dataGetGradient(d, HOST_DTYPE_GRADIENT), nullptr);
  EXPECT_NE(T().dataGetGradient(d, HOST_DTYPE_GRADIENT), g);  // a copy
  // The gradient is handed out only under the dtype it was stored with; the neighbouring number
  // gives null.
  EXPECT_EQ(T().dataGetGradient(d, HOST_DTYPE_GRADIENT + 1), nullptr);
  EXPECT_EQ(T().dataGetGradientConst(nullptr, HOST_DTYPE_GRADIENT), nullptr);
  EXPECT_EQ(T().dataType(nullptr), 0);

  T().gradientFree(g);
  T().dataFree(d);
  T().dataFree(nullptr);
}

TEST(HostData, HoldsEachValueType) {
  struct Case {
    HostData::Value value;
    int32_t type;
  };
  // The C++ type of each initialiser picks the alternative, so int32_t and std::string are spelled
  // out. The type code then follows from the alternative held, even for a default GradientValue.
  const Case cases[] = {
      {std::monostate{}, host::kDataNone},      {1.0, host::kDataFloat},
      {int32_t{1}, host::kDataInt32},           {true, host::kDataBool},
      {HostVector{1, 2, 3}, host::kDataVector}, {std::string("text"), host::kDataString},
      {host::LinkValue{7}, host::kDataLink},    {host::GradientValue{}, HOST_DTYPE_GRADIENT},
  };
  for (const Case& k : cases) {
    const HostData d(k.value);
    EXPECT_EQ(d.type(), k.type);
    // Empty means that no value is held at all; a value of any listed type counts as filled,
    // whatever it contains.
    EXPECT_EQ(d.empty(), k.type == host::kDataNone);
  }
}

TEST(HostNodeParameter, GetCopiesTheStoredValueAndSetStoresACopy) {
  host::NodePtr node(T().shaderCreate(HOST_SHADER_COLOR));
  ASSERT_NE(node, nullptr);
  const HostDescID color{1, {{host::kColorShaderColor, 0, 0}}};
  const HostDescID absent{1, {{4711, 0, 0}}};

  HostData* out = T().dataCreate();
  // A new colour shader already stores white under this ID, so the first read succeeds without a
  // write before it.
  ASSERT_TRUE(T().nodeGetParameter(node.get(), &color, out, 0));
  ASSERT_EQ(T().dataType(out), host::kDataVector);
  EXPECT_TRUE(sameVector(std::get<HostVector>(out->value), HostVector{1, 1, 1}));
  // Each of these calls lacks one thing it needs, be it a stored value, an output, a node or an
  // ID, and reports that by returning false.
  EXPECT_FALSE(T().nodeGetParameter(node.get(), &absent, out, 0));
  EXPECT_FALSE(T().nodeGetParameter(node.get(), &color, nullptr, 0));
  EXPECT_FALSE(T().nodeGetParameter(nullptr, &color, out, 0));
  EXPECT_FALSE(T().nodeGetParameter(node.get(), nullptr, out, 0));

  out->value = HostVector{0.5, 0.25, 0};
  ASSERT_TRUE(T().nodeSetParameter(node.get(), &color, out, 0));
  // Overwriting out with a float after the set would show through in the node if it had kept a
  // reference; the node must still hold the vector 0.5, 0.25, 0.
  out->value = 3.0;
  EXPECT_TRUE(sameVector(node->container.getVector(host::kColorShaderColor, HostVector{}),
                         HostVector{0.5, 0.25, 0}));
  EXPECT_FALSE(T().nodeSetParameter(node.get(), &color, nullptr, 0));
  T().dataFree(out);
}

}  // namespace
