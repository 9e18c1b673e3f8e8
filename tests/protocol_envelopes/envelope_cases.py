# The golden corpus of envelope members, built with Google protobuf.
#
# Each case fills one member of a ToWorker or FromWorker ("two_members" two).
# The corpus tool (envelope_corpus_tool.cc) builds a case of the same name with
# the library's accessors; the two must agree field by field.

import json


def _entity_state(pb, components):
    """An EntityState holding, per component id, the given object bytes.

    EntityState declares no fields, so its content is unknown fields: build
    the bytes by hand and parse them.
    """
    raw = b""
    for component_id, data in components:
        raw += _varint((component_id << 3) | 2) + _varint(len(data)) + data
    return pb.entity_state_pb2.EntityState.FromString(raw)


def _varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _as_int32(value):
    """The int32 with the bits of an unsigned 32-bit value."""
    return value - (1 << 32) if value >= (1 << 31) else value


def _fill_update(u, entity_id, component_id, ecu, diffs, epoch):
    u.entity_id = entity_id
    u.component_id = component_id
    if ecu is not None:
        u.entity_component_update = ecu
    for key, value in diffs:
        u.field_diffs[key] = value
    if epoch is not None:
        u.authority_epoch = epoch


def _component_update_bytes(pb, component_id, n):
    ecu = pb.entity_state_pb2.EntityComponentUpdate()
    ecu.fields_to_clear.extend([3, 1])
    ecu.entity_state.CopyFrom(_entity_state(pb, [(component_id, b"\x08" + _varint(n))]))
    return ecu.SerializeToString()


def _query_tree(pb, query):
    """and[sphere, or[component, entity id], not[component]], snapshot of 3, 1."""
    root = query.constraint.and_constraint
    sphere = root.conjunct.add().sphere_constraint
    sphere.centre.x = 1.5
    sphere.centre.y = -2.0
    sphere.centre.z = 1e6
    sphere.radius = 2.5
    either = root.conjunct.add().or_constraint
    either.disjunct.add().component_constraint.component = 54
    either.disjunct.add().entity_id_constraint.entity_id.id = 7
    root.conjunct.add().not_constraint.negated.component_constraint.component = 4000000000
    query.result_type.snapshot.component_id.extend([3, 1])


def _count_query(pb, query):
    """The constraint kinds the library never builds, and a count result."""
    root = query.constraint.or_constraint
    cylinder = root.disjunct.add().cylinder_constraint
    cylinder.centre.x = 0.25
    cylinder.radius = 10.0
    box = root.disjunct.add().box_constraint
    box.min.x = -1.0
    box.max.z = 1.0
    root.disjunct.add().true_constraint.SetInParent()
    root.disjunct.add().false_constraint.SetInParent()
    root.disjunct.add().and_constraint.SetInParent()
    query.result_type.count.SetInParent()


def to_worker_cases(pb):
    tw = pb.to_worker_pb2
    cases = {}

    def case(name):
        def wrap(fn):
            cases["to_worker." + name] = fn
            return fn
        return wrap

    @case("ping")
    def _(m):
        m.ping.timestamp = -5

    @case("add_entity")
    def _(m):
        m.add_entity.entity_id = 1234567890123

    @case("remove_entity")
    def _(m):
        m.remove_entity.entity_id = -7

    @case("add_component")
    def _(m):
        m.add_component.entity_id = 5
        m.add_component.component_id = 54
        m.add_component.entity_state = b"\x00\xff\x10"

    @case("remove_component")
    def _(m):
        m.remove_component.entity_id = 9
        m.remove_component.component_id = _as_int32(3000000000)

    @case("delegate_component")
    def _(m):
        _fill_update(m.delegate_component, 1, 60, b"\x0a\x01", [(3, b"\x01\x02"), (4, b"")],
                     (1 << 63) + 5)

    @case("undelegate_component")
    def _(m):
        _fill_update(m.undelegate_component, 2, 4294967295, None, [], None)

    @case("component_update")
    def _(m):
        _fill_update(m.component_update, 3, 100, _component_update_bytes(pb, 100, 300), [], 0)

    @case("op_codes")
    def _(m):
        m.op_codes.code.add().ping.timestamp = 1
        m.op_codes.code.add().add_entity.entity_id = 2
        inner = m.op_codes.code.add().op_codes
        inner.code.add().remove_entity.entity_id = 3
        inner.code.add().channel_id = 4

    @case("op_codes_100_updates")
    def _(m):
        for i in range(100):
            _fill_update(m.op_codes.code.add().component_update, 1000 + i, 54 + i % 7,
                         _component_update_bytes(pb, 54 + i % 7, i), [(i % 5 + 1, bytes([i]))], 0)

    @case("change_bridge")
    def _(m):
        m.change_bridge.external_host = "bridge.example"
        m.change_bridge.internal_host = "10.0.0.7"
        m.change_bridge.port = 7777

    @case("last_msg_from_old_bridge")
    def _(m):
        m.last_msg_from_old_bridge.SetInParent()

    @case("configuration_update")
    def _(m):
        c = m.configuration_update
        c.is_complete_list = True
        flag = c.worker_flag.add()
        flag.name = "speed"
        flag.value = "fast"
        flag = c.worker_flag.add()
        flag.name = "gone"
        flag.value = "kept on the wire"
        flag.is_deleted = True
        c.worker_id = "Worker-\u00e9-1"
        c.attribute_set.attribute.extend(["physics", "", "ai"])
        extent = c.world_extents.extents.add()
        extent.bottom_left.x = -10.5
        extent.bottom_left.z = -20.0
        extent.top_right.x = 10.5
        extent.top_right.z = 20.0
        c.world_extents.extents.add().top_right.x = 1.0
        c.world_extents.bounding_box.bottom_left.x = -100.0
        c.component_diff_settings[54] = 2
        c.component_diff_settings[60] = 4
        c.component_diff_default = 3
        c.worker_entity_id = -1

    @case("begin_command")
    def _(m):
        b = m.begin_command
        b.request_id = 4000000000
        r = b.request.entity_command_request
        r.endpoint.entity_id = 8
        r.endpoint.component_id = 1000
        r.payload = b"\x0a\xff"
        b.deadline.deadline_ms = 5000
        b.caller_metadata.worker_id = "caller"
        b.caller_metadata.attribute_set.attribute.append("physics")

    @case("end_command.entity")
    def _(m):
        e = m.end_command
        e.request_id = 17
        e.response.entity_command_response.payload = b""
        e.status.status_code = 1

    @case("end_command.reserve")
    def _(m):
        e = m.end_command
        e.request_id = 18
        e.response.system_command_response.reserve_entity_id_response.entity_id.id = 1000
        e.status.status_code = 1

    @case("end_command.create")
    def _(m):
        e = m.end_command
        e.request_id = 19
        e.response.system_command_response.create_entity_response.entity_id.id = -2
        e.status.status_code = 1
        e.status.message = ""

    @case("end_command.delete")
    def _(m):
        e = m.end_command
        e.request_id = 20
        e.response.system_command_response.delete_entity_response.SetInParent()
        e.status.status_code = 9
        e.status.message = "not authoritative"

    @case("end_command.query")
    def _(m):
        e = m.end_command
        e.request_id = 21
        response = e.response.system_command_response.entity_query_response
        result = response.result.add()
        result.count = 3
        result.is_complete = False
        snapshot = result.snapshot.add()
        snapshot.id.id = 77
        snapshot.state.CopyFrom(_entity_state(pb, [(54, b"\x08\x01"), (106, b"")]))
        result.snapshot.add().id.id = 78
        response.result.add()
        e.status.status_code = 5
        e.status.message = "timeout"

    @case("end_command.worker_info")
    def _(m):
        e = m.end_command
        e.request_id = 22
        info = e.response.system_command_response.worker_info_response
        info.worker_id = "other"
        info.attribute_set.attribute.extend(["a", "b"])

    @case("channel_id")
    def _(m):
        m.channel_id = 4294967295

    @case("critical_section_boundary")
    def _(m):
        m.critical_section_boundary.in_critical_section = False

    @case("undelegate_component_imminent")
    def _(m):
        m.undelegate_component_imminent.entity_id = 11
        m.undelegate_component_imminent.component_id = 2147483647

    @case("application_custom_message")
    def _(m):
        m.application_custom_message = b"\x00\x01abc"

    @case("delegate_layer")
    def _(m):
        m.delegate_layer.entity_id = 12
        m.delegate_layer.layer_id = -3
        m.delegate_layer.canonical_layer_state.extend([b"\x01", b"", b"\xff\xfe"])

    @case("undelegate_layer")
    def _(m):
        m.undelegate_layer.entity_id = 13
        m.undelegate_layer.layer_id = 4

    @case("undelegate_layer_imminent")
    def _(m):
        m.undelegate_layer_imminent.entity_id = 14
        m.undelegate_layer_imminent.layer_id = 2147483647

    @case("end_command.replaced_members")
    def _(m):
        # The library adds other members first and replaces them.
        m.end_command.request_id = 23
        m.end_command.response.system_command_response.delete_entity_response.SetInParent()
        m.end_command.status.status_code = 1

    @case("two_members")
    def _(m):
        m.ping.timestamp = 1
        m.add_entity.entity_id = 2

    return {name: (tw.ToWorker, fn) for name, fn in cases.items()}


def from_worker_cases(pb):
    fw = pb.from_worker_pb2
    cases = {}

    def case(name):
        def wrap(fn):
            cases["from_worker." + name] = fn
            return fn
        return wrap

    @case("pong")
    def _(m):
        m.pong.timestamp = -5

    @case("worker_ready")
    def _(m):
        m.worker_ready.session.token = b"\x00\xffab"

    @case("worker_ready.empty")
    def _(m):
        m.worker_ready.SetInParent()

    @case("component_interest")
    def _(m):
        m.component_interest.entity_id = 7
        m.component_interest.interest_update[54].is_interested = True
        m.component_interest.interest_update[60].is_interested = False

    @case("component_update")
    def _(m):
        _fill_update(m.component_update, 8, 54, _component_update_bytes(pb, 54, 1),
                     [(1, b"\x05"), (2, b"\x06\x07")], 0)

    @case("worker_metrics")
    def _(m):
        w = m.worker_metrics
        w.load = 0.5
        gauge = w.gauge_metric.add()
        gauge.key = "fps"
        gauge.value = 59.5
        gauge = w.gauge_metric.add()
        gauge.key = "zero"
        gauge.value = 0.0
        histogram = w.histogram_metric.add()
        histogram.key = "latency"
        histogram.sum = 31.5
        histogram.bucket_le.extend([1.5, 10.0])
        histogram.bucket_samples.extend([3, 0])
        w.histogram_metric.add().key = "empty"

    @case("worker_metrics.empty")
    def _(m):
        m.worker_metrics.SetInParent()

    @case("worker_log_message")
    def _(m):
        log = m.worker_log_message
        log.level = 4
        log.logger_name = "game"
        log.rendered_message = "caf\u00e9 \U0001F600"
        log.timestamp = "1700000000"
        log.entity_id.entity_id = 0

    @case("last_msg_to_old_bridge")
    def _(m):
        m.last_msg_to_old_bridge.SetInParent()

    @case("begin_command.entity")
    def _(m):
        b = m.begin_command
        b.request_id = 1
        r = b.request.entity_command_request
        r.endpoint.entity_id = -8
        r.endpoint.component_id = 4294967295
        r.payload = b"\x0a\xff"
        b.deadline.deadline_ms = 4294967295

    @case("begin_command.reserve")
    def _(m):
        b = m.begin_command
        b.request_id = 2
        b.request.system_command_request.reserve_entity_id_request.num_ids_to_reserve = \
            _as_int32(3000000000)
        b.deadline.deadline_ms = 5000

    @case("begin_command.create")
    def _(m):
        b = m.begin_command
        b.request_id = 3
        create = b.request.system_command_request.create_entity_request
        create.entity_id.id = 42
        create.template_.entity_state.CopyFrom(
            _entity_state(pb, [(54, b"\x08\x96\x01"), (60, b"\x12\x02hi")]))
        b.deadline.SetInParent()

    @case("begin_command.delete")
    def _(m):
        b = m.begin_command
        b.request_id = 4
        b.request.system_command_request.delete_entity_request.entity_id.id = 43

    @case("begin_command.query")
    def _(m):
        b = m.begin_command
        b.request_id = 5
        _query_tree(pb, b.request.system_command_request.entity_query_request.query.add())

    @case("begin_command.count_query")
    def _(m):
        b = m.begin_command
        b.request_id = 6
        _count_query(pb, b.request.system_command_request.entity_query_request.query.add())

    @case("begin_command.full_snapshot_query")
    def _(m):
        b = m.begin_command
        b.request_id = 10
        query = b.request.system_command_request.entity_query_request.query.add()
        query.constraint.entity_id_constraint.entity_id.id = -9
        query.result_type.snapshot.full_snapshot = True
        b.deadline.deadline_ms = 0

    @case("begin_command.replaced_members")
    def _(m):
        # The library adds other members first and replaces them.
        b = m.begin_command
        b.request_id = 11
        query = b.request.system_command_request.entity_query_request.query.add()
        query.constraint.component_constraint.component = 54
        query.result_type.count.SetInParent()
        b.deadline.deadline_ms = 2

    @case("begin_command.worker_info")
    def _(m):
        m.begin_command.request.system_command_request.worker_info_request.SetInParent()

    @case("end_command.response")
    def _(m):
        m.end_command.request_id = 7
        m.end_command.response.entity_command_response.payload = b"\x12\x00"

    @case("end_command.application_error")
    def _(m):
        m.end_command.request_id = 8
        m.end_command.application_error_message = "no such thing"

    @case("end_command.unimplemented_error")
    def _(m):
        m.end_command.request_id = 9
        m.end_command.unimplemented_error_message = "component 54 has no command handling"

    @case("undelegate_component_imminent_ack")
    def _(m):
        m.undelegate_component_imminent_ack.entity_id = 10
        m.undelegate_component_imminent_ack.component_id = _as_int32(2147483648)

    @case("application_custom_message")
    def _(m):
        m.application_custom_message = b""

    @case("add_component")
    def _(m):
        m.add_component.entity_id = 11
        m.add_component.component_id = 54
        m.add_component.entity_state = _entity_state(pb, [(54, b"\x08\x01")]).SerializeToString()

    @case("remove_component")
    def _(m):
        m.remove_component.entity_id = 12
        m.remove_component.component_id = _as_int32(3000000000)

    @case("undelegate_layer_imminent_ack")
    def _(m):
        m.undelegate_layer_imminent_ack.entity_id = 13
        m.undelegate_layer_imminent_ack.layer_id = -1

    return {name: (fw.FromWorker, fn) for name, fn in cases.items()}


def all_cases(pb):
    cases = to_worker_cases(pb)
    cases.update(from_worker_cases(pb))
    return cases


def build(pb, name):
    cls, fill = all_cases(pb)[name]
    message = cls()
    fill(message)
    return message


def _json_text(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
