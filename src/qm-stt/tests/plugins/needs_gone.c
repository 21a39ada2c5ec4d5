// A plug-in that needs a library which is not there at run time.
int qm_stt_gone_value(void);
void* ggml_backend_init(void) { return (void*)(long)qm_stt_gone_value(); }
