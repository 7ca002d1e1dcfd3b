// Build tool: velmora_embed_assets <asset folder> <output .cpp>
// Writes the source of the embedded asset table for the folder's files.
#include <cstdio>
#include <string>

#include "asset_embed.h"
#include "internal/base/file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velmora_embed_assets <asset folder> <output .cpp>\n");
    return 2;
  }
  auto source = velmora::frontend::GenerateAssetSource(argv[1]);
  if (!source.ok()) {
    std::fprintf(stderr, "velmora_embed_assets: %s\n", source.error().message().c_str());
    return 1;
  }
  if (auto err = velmora::base::WriteFileAtomic(argv[2], *source, 0644, 0755)) {
    std::fprintf(stderr, "velmora_embed_assets: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
