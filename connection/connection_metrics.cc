/*
 * Defines the metric objects of a connection and maps a received op kind to its rate. Each object
 * ties a constant to the name string it is reported under, and the Owner type parameter binds it
 * to Worker_Connection. Receive rates can be looked up at run time through ReceiveRateOf, whereas
 * gauges and send rates are reached by naming the constant. No counting happens here: the code
 * only supplies the objects that counting refers to.
 */
#include "connection/connection_metrics.h"

namespace quendalith::connection_metrics {

// Registration order: receive rates, gauges, send rates (the registry sorts
// by name anyway).
const RateMetric<Owner> kFlagUpdateOpReceivesRate{"connection_flag_update_op_receive_rate"};
// A const object at namespace scope has internal linkage unless declared extern first. The
// declarations in the included header make these visible to other files, so a new metric needs one
// there too.
const RateMetric<Owner> kCriticalSectionOpReceivesRate{
    "connection_critical_section_op_receive_rate"};
const RateMetric<Owner> kAddEntityOpReceivesRate{"connection_add_entity_op_receive_rate"};
const RateMetric<Owner> kRemoveEntityOpReceivesRate{"connection_remove_entity_op_receive_rate"};
const RateMetric<Owner> kReserveEntityIdsResponseOpReceivesRate{
    "connection_reserve_entity_ids_response_op_receive_rate"};
const RateMetric<Owner> kCreateEntityResponseOpReceivesRate{
    "connection_create_entity_response_op_receive_rate"};
const RateMetric<Owner> kDeleteEntityResponseOpReceivesRate{
    "connection_delete_entity_response_op_receive_rate"};
const RateMetric<Owner> kEntityQueryResponseOpReceivesRate{
    "connection_entity_query_response_op_receive_rate"};
const RateMetric<Owner> kAddComponentOpReceivesRate{"connection_add_component_op_receive_rate"};
const RateMetric<Owner> kRemoveComponentOpReceivesRate{
    "connection_remove_component_op_receive_rate"};
const RateMetric<Owner> kAuthorityChangeOpReceivesRate{
    "connection_authority_change_op_receive_rate"};
const RateMetric<Owner> kComponentUpdateOpReceivesRate{
    "connection_component_update_op_receive_rate"};
const RateMetric<Owner> kCommandRequestOpReceivesRate{"connection_command_request_op_receive_rate"};
const RateMetric<Owner> kCommandResponseOpReceivesRate{
    "connection_command_response_op_receive_rate"};

const GaugeMetric<Owner> kSendQueueSize{"connection_send_queue_size"};
const GaugeMetric<Owner> kReceiveQueueSize{"connection_receive_queue_size"};
// The reported name does not follow the constant's: it says oplist_queue_size where the constant
// says OpListSize. Search for both when changing it.
const GaugeMetric<Owner> kOpListSize{"connection_oplist_queue_size"};

const RateMetric<Owner> kLogMessageSendsRate{"connection_log_message_send_rate"};
const RateMetric<Owner> kReserveEntityIdsRequestSendsRate{
    "connection_reserve_entity_ids_request_send_rate"};
const RateMetric<Owner> kCreateEntityRequestSendsRate{"connection_create_entity_request_send_rate"};
const RateMetric<Owner> kDeleteEntityRequestSendsRate{"connection_delete_entity_request_send_rate"};
const RateMetric<Owner> kEntityQueryRequestSendsRate{"connection_entity_query_request_send_rate"};
const RateMetric<Owner> kComponentUpdateSendsRate{"connection_component_update_send_rate"};
const RateMetric<Owner> kAddComponentSendsRate{"connection_add_component_send_rate"};
const RateMetric<Owner> kRemoveComponentSendsRate{"connection_remove_component_send_rate"};
const RateMetric<Owner> kCommandRequestSendsRate{"connection_command_request_send_rate"};
// Requests, responses and failures of commands each have a rate like this beside their send rate.
// The two are separate metrics, and nothing here adds one to the other.
const RateMetric<Owner> kCommandRequestsShortCircuitedRate{
    "connection_command_request_short_circuit_rate"};
const RateMetric<Owner> kCommandResponseSendsRate{"connection_command_response_send_rate"};
const RateMetric<Owner> kCommandResponsesShortCircuitedRate{
    "connection_command_response_short_circuit_rate"};
const RateMetric<Owner> kCommandFailureSendsRate{"connection_command_failure_send_rate"};
const RateMetric<Owner> kCommandFailuresShortCircuitedRate{
    "connection_command_failure_short_circuit_rate"};
const RateMetric<Owner> kComponentInterestSendsRate{"connection_component_interest_send_rate"};
const RateMetric<Owner> kAuthorityLossImminentAcknowledgementSendsRate{
    "connection_authority_loss_imminent_acknowledgement_send_rate"};

// Returns the address of one of the objects above, which live as long as the process, so the
// caller may keep the pointer and must not free it. Each of the fourteen receive rates has one
// case: an add-entity op, for example, yields the rate named
// connection_add_entity_op_receive_rate.
const RateMetric<Owner>* ReceiveRateOf(std::uint8_t op_type) {
  switch (op_type) {
    case worker::c::WORKER_OP_TYPE_FLAG_UPDATE: return &kFlagUpdateOpReceivesRate;
    case worker::c::WORKER_OP_TYPE_CRITICAL_SECTION: return &kCriticalSectionOpReceivesRate;
    case worker::c::WORKER_OP_TYPE_ADD_ENTITY: return &kAddEntityOpReceivesRate;
    case worker::c::WORKER_OP_TYPE_REMOVE_ENTITY: return &kRemoveEntityOpReceivesRate;
    case worker::c::WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE:
      return &kReserveEntityIdsResponseOpReceivesRate;
    case worker::c::WORKER_OP_TYPE_CREATE_ENTITY_RESPONSE:
      return &kCreateEntityResponseOpReceivesRate;
    case worker::c::WORKER_OP_TYPE_DELETE_ENTITY_RESPONSE:
      return &kDeleteEntityResponseOpReceivesRate;
    case worker::c::WORKER_OP_TYPE_ENTITY_QUERY_RESPONSE:
      return &kEntityQueryResponseOpReceivesRate;
    case worker::c::WORKER_OP_TYPE_ADD_COMPONENT: return &kAddComponentOpReceivesRate;
    case worker::c::WORKER_OP_TYPE_REMOVE_COMPONENT: return &kRemoveComponentOpReceivesRate;
    case worker::c::WORKER_OP_TYPE_AUTHORITY_CHANGE: return &kAuthorityChangeOpReceivesRate;
    case worker::c::WORKER_OP_TYPE_COMPONENT_UPDATE: return &kComponentUpdateOpReceivesRate;
    case worker::c::WORKER_OP_TYPE_COMMAND_REQUEST: return &kCommandRequestOpReceivesRate;
    case worker::c::WORKER_OP_TYPE_COMMAND_RESPONSE: return &kCommandResponseOpReceivesRate;
    // Callers must check for null before using the result. As the argument is a plain integer and
    // not an enum, a compiler will not point out a missing case: a new op kind goes uncounted
    // until it is added here.
    default: return nullptr;
  }
}

}  // namespace quendalith::connection_metrics
