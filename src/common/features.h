// Feature lines for the panel: values written to standard output as PHP assignments to the
// array $features, which the panel evaluates. Values are written as given, without escaping.
#ifndef MAILVANE_COMMON_FEATURES_H
#define MAILVANE_COMMON_FEATURES_H

extern "C" {

// "$features['name'] = value;" for the values "true" and "false", else the value in double
// quotes. Returns 0, or -1 when nothing could be written.
int print_feature(const char* name, const char* value);

// "$features['name'] = array('n1'=>'v1',...,);" from count name/value pairs. Returns 0, or -1
// when a write failed.
int print_feature_array(const char* name, int count, const char* const pairs[][2]);
}

#endif
