#!/usr/bin/env bash
# A warm `qo aws credential-process dev` after a login, beside `cat` of the
# same JSON (the floor), `qo version`, and the AWS CLI's own
# `aws configure export-credentials` through qo, in one interleaved run
# (bench/interleaved.c): each median, and the median per-round ratio to
# `cat`. The target: qo aws credential-process at most 6x cat in the same run.
#
# QO_BENCH_PREBUILT=1 uses build/bench as it is (no setup, no build).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${QO_BENCH_PREBUILT:-}" ]; then
  scripts/setup >/dev/null
  scripts/build bench
fi
rounds=${QO_BENCH_ROUNDS:-50}
. bench/fake.sh

sign_in
qo config set server.sts_url "$url/sts" >/dev/null
# The SAML app of the tests, put into the seed's vault where sign-ins are
# released at once.
params=$(protoc --descriptor_set_in=build/bench/proto/qo_schema.binpb \
  --encode=quellora.enclaveservices.connectedapp.v1.ConnectedAppParams \
  <tests/connectedapp/fixtures/aws_saml.txtpb | base64 -w0)
ctl /records "{\"path\": \"$V/open/aws-saml\", \"kind\": \"connected-app\", \"params_b64\": \"$params\"}"
export AWS_CONFIG_FILE=$tmp/aws-config
qo aws configure dev --app "$V/open/aws-saml" --region us-east-2 >/dev/null 2>&1
qo aws login dev --no-input --reason bench >/dev/null
qo aws credential-process dev >"$tmp/creds.json"  # warm
[ -s "$tmp/creds.json" ]

cc -O2 bench/interleaved.c -o "$tmp/interleaved"
commands=(cat "$tmp/creds.json" --
  env $qo_env build/bench/qo-develop version --
  env $qo_env build/bench/qo-develop aws credential-process dev)
if /usr/bin/aws --version 2>&1 | grep -q '^aws-cli/2'; then
  commands+=(-- env $qo_env AWS_SHARED_CREDENTIALS_FILE="$tmp/none" AWS_EC2_METADATA_DISABLED=true
    /usr/bin/aws configure export-credentials --profile dev)
else
  echo "(no AWS CLI v2 at /usr/bin/aws: its export-credentials is left out)"
fi
echo "Interleaved, $rounds rounds: median time, and median ratio to cat of the credentials JSON (target: qo aws credential-process at most 6x)"
"$tmp/interleaved" "$rounds" "${commands[@]}"
