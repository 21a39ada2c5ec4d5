#include "qm-hub/routes/hub_routes.hpp"

namespace qm::hub {

void serve_info(Hub&, int fd, const RequestHead&) { write_text_response(fd, 404, "not found"); }
void serve_pair(Hub&, int fd, const RequestHead&) { write_text_response(fd, 404, "not found"); }

}  // namespace qm::hub
