// A plug-in that loads but gives no back end.
void* ggml_backend_init(void) { return 0; }
