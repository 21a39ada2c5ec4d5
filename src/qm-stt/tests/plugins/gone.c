// A library that the tests leave out of the plug-in's reach, so the plug-in cannot load.
int qm_stt_gone_value(void) { return 7; }
