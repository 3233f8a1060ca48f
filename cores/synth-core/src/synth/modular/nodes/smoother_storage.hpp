#pragma once
// The node rows' smoothers are the voice runtime's smoother storage (all
// three layouts); node code includes it under this name.
#include "synth/modular/runtime/smoother_storage.hpp"
