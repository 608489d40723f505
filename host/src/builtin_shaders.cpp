// The built-in shader types: the gradient falloff (1011103) and the constant colour (1011100).
#include <cmath>

#include "host/objects.h"

namespace host {

namespace {

class GradientFalloffShader final : public BuiltinShader {
 public:
  void initialize(HostContainer& container) override {
    HostGradient g;
    g.insertKnot(HostKnot{HostVector{1, 1, 1}, 1.0, 0.0, 0.5, 0, HOST_GRADIENT_INTERP_SMOOTHKNOT});
    g.insertKnot(HostKnot{HostVector{0, 0, 0}, 1.0, 1.0, 0.5, 1, HOST_GRADIENT_INTERP_SMOOTHKNOT});
    HostData value;
    value.setGradient(HOST_DTYPE_GRADIENT, g);
    container.setData(kGradientFalloffGradient, value);
  }

  int32_t prepareRender(HostNode& node, const HostRenderSetup& setup) override {
    (void)setup;
    renderData_ = renderDataOf(node);
    viewless_ = renderData_->calcPixel(1.0);
    return HOST_INITRENDER_OK;
  }

  void releaseRender(HostNode& node) override {
    (void)node;
    renderData_ = nullptr;
  }

  HostVector sample(const HostNode& node, HostSampleContext& context) const override {
    // Without a view every sample of a render is the same lookup, made at preparation.
    if (renderData_ != nullptr && (context.hasView == 0 || context.hasNormal == 0)) {
      return viewless_;
    }
    return lookup(node, context);
  }

 private:
  // Out of line, so that the sample above stays a leaf.
  [[gnu::noinline]] HostVector lookup(const HostNode& node,
                                      const HostSampleContext& context) const {
    const HostGradientRenderData* rd = renderData_ != nullptr ? renderData_ : renderDataOf(node);
    return rd->calcPixel(facing(context));
  }

  // The snapshot of the gradient parameter; the default gradient when it holds none.
  static const HostGradientRenderData* renderDataOf(const HostNode& node) {
    const HostData* value = node.container.getData(kGradientFalloffGradient);
    const HostGradient* g = value != nullptr ? value->gradient(HOST_DTYPE_GRADIENT) : nullptr;
    const HostGradientRenderData* rd = g != nullptr ? g->renderData() : nullptr;
    return rd != nullptr ? rd : &defaultGradientRenderData();
  }

  // |N.V| of the normalised vectors: 0 at the silhouette, 1 facing the viewer. 1 without a
  // view (a flat texture) or when either vector has no direction.
  static double facing(const HostSampleContext& c) {
    if (c.hasView == 0 || c.hasNormal == 0) return 1.0;
    const HostVector& n = c.normal;
    const HostVector& v = c.view;
    const double nn = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    const double vv = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (!(nn > 0.0) || !(vv > 0.0) || !std::isfinite(nn) || !std::isfinite(vv)) return 1.0;
    return std::fabs(n.x * v.x + n.y * v.y + n.z * v.z) / (nn * vv);
  }

  const HostGradientRenderData* renderData_ = nullptr;
  HostVector viewless_{};  // the colour at position 1 while prepared
};

class ColorShader final : public BuiltinShader {
 public:
  void initialize(HostContainer& container) override {
    container.setVector(kColorShaderColor, HostVector{1, 1, 1});
  }

  int32_t prepareRender(HostNode& node, const HostRenderSetup& setup) override {
    (void)setup;
    color_ = node.container.getVector(kColorShaderColor, HostVector{1, 1, 1});
    prepared_ = true;
    return HOST_INITRENDER_OK;
  }

  void releaseRender(HostNode& node) override {
    (void)node;
    prepared_ = false;
  }

  HostVector sample(const HostNode& node, HostSampleContext& context) const override {
    (void)context;
    if (prepared_) return color_;
    return node.container.getVector(kColorShaderColor, HostVector{1, 1, 1});
  }

 private:
  HostVector color_{1, 1, 1};
  bool prepared_ = false;
};

}  // namespace

std::unique_ptr<BuiltinShader> makeBuiltinShader(int32_t type) {
  switch (type) {
    case HOST_SHADER_GRADIENT_FALLOFF:
      return std::make_unique<GradientFalloffShader>();
    case HOST_SHADER_COLOR:
      return std::make_unique<ColorShader>();
    default:
      return nullptr;
  }
}

}  // namespace host
