#pragma once
// The kit's OpenGL 3 painter (a renamed copy of Dear ImGui's example
// renderer with premultiplied blending). GL context thread only.
#include <cstddef>
#include <vector>

struct ImDrawData;

bool KitGl_Init(const char* glsl_version = nullptr, void* (*get_proc)(const char*) = nullptr);
void KitGl_Shutdown();
void KitGl_NewFrame();
// Part of the drawable in framebuffer pixels, top-left origin, [x0, x1) × [y0, y1).
struct KitGl_Rect
{
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    friend bool operator==(const KitGl_Rect&, const KitGl_Rect&) = default;
};

void KitGl_RenderDrawData(ImDrawData* draw_data);
// Paints only inside the rectangles (which must not overlap): each is
// cleared, then every draw command is drawn clipped to it, so the pixels
// there come out as a whole repaint would leave them.
void KitGl_RenderDrawDataIn(ImDrawData* draw_data, const std::vector<KitGl_Rect>& only);

// One triangle as the painter draws it: positions in framebuffer pixels,
// its command's clip in whole pixels and its texture. Plain bytes (no
// padding), so two are the same triangle exactly when their bytes are.
struct KitGl_Triangle
{
    KitGl_Rect clip;
    unsigned long long texture = 0;
    float xyuv[3][4] = {};
    unsigned int colour[3] = {};
    unsigned int zero = 0;
};
static_assert(sizeof(KitGl_Triangle) == 88, "a triangle is compared by its bytes");
// The draw data as triangles in drawing order; false when it holds a draw
// callback (not a triangle list).
bool KitGl_Triangles(const ImDrawData* draw_data, std::vector<KitGl_Triangle>& out);

// A frame kept in a texture between frames, so that a frame can repaint the
// part that changed and show the whole. Begin binds it for drawing:
// -1 when the driver has no framebuffer objects (draw to the window),
// 0 when it is new or resized (its pixels are undefined), 1 when it holds
// the last frame drawn. Present copies it to the window's framebuffer.
int KitGl_BeginRetained(int width, int height);
void KitGl_PresentRetained(int width, int height);
// The next present draws into the window's buffer before copying (as after
// a resize), so that the driver looks at the window's size again.
void KitGl_RefreshWindowBuffer();
bool KitGl_CreateDeviceObjects();
void KitGl_DestroyDeviceObjects();
void KitGl_SetTexture(unsigned long long id, int width, int height, const void* premultiplied_rgba);
// A premultiplied image whose every pixel is (a, a, a, a), like the font
// atlas, kept as one byte a pixel; false (nothing done) for any other image
// or where the driver cannot swizzle.
bool KitGl_SetCoverageTexture(unsigned long long id, int width, int height, const void* premultiplied_rgba);
void KitGl_FreeTexture(unsigned long long id);
// What the uploads handed the driver (4 bytes a pixel): one texture (0 when
// there is none), all of them, and the kept frame's texture.
size_t KitGl_TextureBytes(unsigned long long id);
size_t KitGl_AllTextureBytes();
size_t KitGl_KeptFrameBytes();
// The window framebuffer's depth and stencil bits and samples a pixel.
void KitGl_WindowBuffers(int* depth_bits, int* stencil_bits, int* samples);

// Everything the painter would draw from the data, as bytes: two frames with
// equal signatures (and the same textures) put the same pixels on screen.
void KitGl_Signature(const ImDrawData* draw_data, std::vector<unsigned char>& out);
