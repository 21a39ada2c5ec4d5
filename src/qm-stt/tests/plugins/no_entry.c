// A shared library with the plug-ins' name but without their entry point.
int qm_stt_not_a_backend(void) { return 1; }
