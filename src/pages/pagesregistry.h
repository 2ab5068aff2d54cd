#pragma once

// Registers the page kinds of this layer with the page factory (called once by the launcher).
void register_pages_layer();
