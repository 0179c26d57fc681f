// Package zorq_quorvel.engine.anomaly_detection.data_firewall: a YAML-driven
// run of column tests and interpreters over a data frame, with guardians that
// enforce its recommendation texts. The package surface is the firewall; the
// guardians are taken from their own module.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_anomaly_detection_data_firewall, "zorq_quorvel.engine.anomaly_detection.data_firewall") {
    from_import(m, "zorq_quorvel.engine.anomaly_detection.data_firewall.data_firewall", {"DataFirewall"});
    set_all(m, {"DataFirewall"});
}
