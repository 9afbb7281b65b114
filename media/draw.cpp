/*
 * The constructor creates the single TDrawDib that every TDraw call forwards to.
 */
#include "media/draw.h"

TDraw::TDraw() : dib_(std::make_unique<TDrawDib>()) {}
TDraw::~TDraw() = default;
