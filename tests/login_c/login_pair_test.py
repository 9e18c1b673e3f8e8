#!/usr/bin/python3
"""login_pair_test.py RUNTIME WORKER STUB PB_PY MODE

Runs the C login worker against the scripted grpcio login stub and the
example runtime: the stub hands out bridge details that point at the
runtime, the worker logs in, connects, exchanges ops and is disconnected.
MODE: receptionist, locator, queue, queue-cancel or list. Loopback only;
every process is bounded in time. It prints the worker's output and
"1 passed, 0 failed" when the exchange went as scripted.

From a build dir (e.g. build/asan, after building example_runtime,
login_worker and login_pb_py):
  python3 tests/login_c/login_pair_test.py build/asan/tests/runtime/example_runtime \
      build/asan/tests/login_c/login_worker login/testdata/stub_services.py \
      build/asan/login/pb_py receptionist"""
import json
import os
import subprocess
import sys
import tempfile

if len(sys.argv) != 6:
    print(__doc__.strip())
    sys.exit(0 if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help") else 2)
runtime_path, worker_path, stub_path, pb_py, mode = sys.argv[1:6]
TOKEN_B64 = "ZXhhbXBsZS10b2tlbg=="  # "example-token"


def fail(text, *outputs):
    print("FAIL:", text)
    for name, out in outputs:
        print("---", name)
        print(out)
    sys.exit(1)


def main():
    work = tempfile.mkdtemp()
    runtime = None
    if mode != "list" and mode != "queue-cancel":
        runtime = subprocess.Popen([runtime_path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True)
        first = runtime.stdout.readline()
        if not first.startswith("port "):
            fail("runtime did not start", ("runtime", first))
        runtime_port = int(first.split()[1])
    else:
        runtime_port = 1
    details = {"external_host": "127.0.0.1", "internal_host": "127.0.0.1",
               "internal_port": runtime_port, "session": {"token": TOKEN_B64}}
    settings = {"protocol_settings_v2": {"bridge_details": details}}
    script = {
        "/quendalith.platform.runtime.ReceptionistService/Login": [{"settings": settings}],
        "/quendalith.platform.locator.LocateServiceV2/Login": [{"settings": settings}],
        "/quendalith.platform.locator.LocateService/QueueForDeployment": [
            {"response": {"queue_token": "q1", "queue_position": "3"}},
            {"response": {"queue_token": "q2", "queue_position": "2", "retry_in_seconds": "0"}},
            {"response": {"queue_token": "q3", "queue_position": "1", "status": 1}}],
        "/quendalith.platform.locator.LocateService/LoginToDeployment": [{"settings": settings}],
        "/quendalith.platform.locator.LocateService/ListDeploymentsForProject": [{"response": {
            "deployments": [
                {"deployment_id": {"name": "example_deployment",
                                   "project_id": {"name": "example_project"}},
                 "assembly_name": "asm", "description": "desc", "users_logged": 3,
                 "users_capacity": 10},
                {"assembly_name": "other", "description": "no id"}]}}],
    }
    script_path = os.path.join(work, "script.json")
    log_path = os.path.join(work, "log.jsonl")
    with open(script_path, "w") as f:
        json.dump(script, f)
    open(log_path, "w").close()
    stub = subprocess.Popen(["/usr/bin/python3", stub_path, pb_py, script_path, log_path],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = stub.stdout.readline()
    if not line.startswith("PORT "):
        fail("stub did not start")
    stub_port = line.split()[1]
    args = [worker_path, "queue" if mode == "queue-cancel" else mode, stub_port]
    if mode == "queue-cancel":
        args.append("2")
    try:
        worker = subprocess.run(args, capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired:
        fail("worker hung")
    stub.stdin.close()
    stub.wait(timeout=30)
    runtime_out = ""
    if runtime is not None:
        try:
            runtime_out, _ = runtime.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            runtime.kill()
            fail("runtime hung", ("worker", worker.stdout + worker.stderr))
    with open(log_path) as f:
        requests = [json.loads(l) for l in f if l.strip()]
    outputs = (("worker", worker.stdout + worker.stderr), ("runtime", runtime_out),
               ("stub requests", json.dumps(requests, indent=1)))

    print("--- worker")
    print(worker.stdout + worker.stderr)

    def expect(text):
        if text not in worker.stdout:
            fail("missing in worker output: " + text, *outputs)

    if mode == "list":
        expect("list: 2 deployments\n")
        expect("list: example_deployment (asm, desc) 3/10")
        expect("list: (no name) (other, no id) 0/0")
        if requests[0]["metadata"].get("authorization") != "bearer lt-secret":
            fail("list call without the bearer token", *outputs)
        print("1 passed, 0 failed")
        return
    if mode == "queue-cancel":
        expect("queue: position 3")
        expect("queue: position 2")
        expect("worker: status 6 (Log in via locator failed: queuing cancelled)")
        if any(r["method"].endswith("LoginToDeployment") for r in requests):
            fail("logged in after the cancellation", *outputs)
        print("1 passed, 0 failed")
        return
    expect('worker: status 1 (OK), worker id "example-worker-1"')
    expect("op: add entity 100")
    expect("op: authoritative over component 1000")
    expect("op: command request answered")
    expect("op: command response, status 1")
    expect("op: disconnect (status 12)")
    if runtime.returncode != 0:
        fail("the runtime did not see the whole exchange", *outputs)
    if mode == "receptionist":
        r = requests[0]["request"]
        if r.get("worker_type") != "login_worker" or r.get("worker_id") != "login-worker-1":
            fail("receptionist request", *outputs)
    if mode == "locator":
        r = requests[0]["request"]
        if (r.get("player_identity_token") != "pit-secret" or r.get("login_token") != "lt-secret"
                or r.get("worker_type") != "login_worker"):
            fail("locator V2 request", *outputs)
    if mode == "queue":
        expect("queue: position 3\nqueue: position 2\nqueue: position 1\nqueue: position 1\n")
        tokens = [r["request"].get("queue_token", "") for r in requests]
        if tokens != ["", "q1", "q2", "q3"]:
            fail("queue tokens " + str(tokens), *outputs)
        login = requests[-1]["request"]
        if (login["deployment_id"]["name"] != "example_deployment"
                or login["client"]["worker_type"] != "login_worker"
                or requests[0]["metadata"].get("authorization") != "bearer lt-secret"):
            fail("login deployment", *outputs)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
