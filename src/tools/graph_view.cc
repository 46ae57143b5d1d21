#include "tools/graph_view.h"

namespace vortan {

void print_graph(Console&, const Config&) {}

}  // namespace vortan
