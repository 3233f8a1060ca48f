#pragma once
// The kit's OpenGL 3 painter (a renamed copy of Dear ImGui's example
// renderer with premultiplied blending). GL context thread only.
#include <vector>

struct ImDrawData;

bool KitGl_Init(const char* glsl_version = nullptr, void* (*get_proc)(const char*) = nullptr);
void KitGl_Shutdown();
void KitGl_NewFrame();
void KitGl_RenderDrawData(ImDrawData* draw_data);
bool KitGl_CreateDeviceObjects();
void KitGl_DestroyDeviceObjects();
void KitGl_SetTexture(unsigned long long id, int width, int height, const void* premultiplied_rgba);
void KitGl_FreeTexture(unsigned long long id);

// Everything the painter would draw from the data, as bytes: two frames with
// equal signatures (and the same textures) put the same pixels on screen.
void KitGl_Signature(const ImDrawData* draw_data, std::vector<unsigned char>& out);
