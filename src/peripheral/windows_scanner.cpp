/*
 * Produces the device list on Windows from two PowerShell scripts. Scan runs the PnP script on a
 * worker thread and the WinRT script on the calling thread, both through platform::RunProgram with
 * one stop token and output cap, and mergeWindows joins their JSON lists on the lower-cased
 * address. The WinRT script keeps the first enumerated device per address, skips unconnected ones,
 * and reads each battery level with every await capped at 3 s; once 12 s of battery reads have
 * passed, the remaining devices get the failure note. Only a WinRT failure fails the scan.
 */
#include "peripheral/windows_scanner.h"

#include <map>
#include <set>
#include <thread>
#include <utility>

#include "core/json.h"
#include "platform/run.h"

namespace dv::peripheral {

// ConvertTo-Json writes nothing for an empty pipeline and a bare object for a
// one-element one; given the list itself through -InputObject it always
// writes a list.
const std::string_view kWinRTScript = R"ps($ErrorActionPreference = 'Stop'
[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
$OutputEncoding = [Console]::OutputEncoding
Add-Type -AssemblyName System.Runtime.WindowsRuntime
$null = [Windows.Devices.Enumeration.DeviceInformation, Windows.Devices.Enumeration, ContentType = WindowsRuntime]
$null = [Windows.Devices.Bluetooth.BluetoothLEDevice, Windows.Devices.Bluetooth, ContentType = WindowsRuntime]
$null = [Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceService, Windows.Devices.Bluetooth, ContentType = WindowsRuntime]
$null = [Windows.Storage.Streams.DataReader, Windows.Storage.Streams, ContentType = WindowsRuntime]

$asTask = [System.WindowsRuntimeSystemExtensions].GetMethods() | Where-Object {
  $_.Name -eq 'AsTask' -and $_.IsGenericMethodDefinition -and $_.GetParameters().Count -eq 2 -and
  $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncOperation`1' -and
  $_.GetParameters()[1].ParameterType -eq [System.Threading.CancellationToken]
} | Select-Object -First 1

# One asynchronous operation, waited for at most 3 s; a late one is cancelled.
function Await($operation, [Type]$type) {
  $cancel = [System.Threading.CancellationTokenSource]::new()
  try {
    $task = $asTask.MakeGenericMethod($type).Invoke($null, @($operation, $cancel.Token))
    if (-not $task.Wait(3000)) {
      $cancel.Cancel()
      throw 'Bluetooth operation timed out'
    }
    return $task.Result
  } finally {
    $cancel.Dispose()
  }
}

$all = Await ([Windows.Devices.Enumeration.DeviceInformation]::FindAllAsync()) ([Windows.Devices.Enumeration.DeviceInformationCollection])
$devices = [ordered]@{}
foreach ($info in $all) {
  if ($info.Id -match 'BTH(LE)?#Dev_([0-9a-f]{12})') {
    $address = $Matches[2].ToLowerInvariant()
    if (-not $devices.Contains($address)) {
      $devices[$address] = [pscustomobject]@{ Id = $info.Id; Name = $info.Name }
    }
  }
}

$budget = [System.Diagnostics.Stopwatch]::StartNew()
$batteryService = [Guid]'0000180f-0000-1000-8000-00805f9b34fb'
$batteryLevel = [Guid]'00002a19-0000-1000-8000-00805f9b34fb'
$uncached = [Windows.Devices.Bluetooth.BluetoothCacheMode]::Uncached
$success = [Windows.Devices.Bluetooth.GenericAttributeProfile.GattCommunicationStatus]::Success
$records = [System.Collections.Generic.List[object]]::new()
foreach ($address in @($devices.Keys)) {
  $entry = $devices[$address]
  $device = $null
  try {
    $device = Await ([Windows.Devices.Bluetooth.BluetoothLEDevice]::FromIdAsync($entry.Id)) ([Windows.Devices.Bluetooth.BluetoothLEDevice])
  } catch {
    $device = $null
  }
  if ($null -eq $device) { continue }
  try {
    if ($device.ConnectionStatus -ne [Windows.Devices.Bluetooth.BluetoothConnectionStatus]::Connected) { continue }
    $battery = $null
    $source = ''
    $note = ''
    try {
      if ($budget.ElapsedMilliseconds -ge 12000) { throw 'Bluetooth battery budget spent' }
      $services = Await ($device.GetGattServicesForUuidAsync($batteryService, $uncached)) ([Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceServicesResult])
      try {
        if ($services.Status -ne $success -or $services.Services.Count -eq 0) { throw 'no battery service' }
        $characteristics = Await ($services.Services[0].GetCharacteristicsForUuidAsync($batteryLevel, $uncached)) ([Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristicsResult])
        if ($characteristics.Status -ne $success -or $characteristics.Characteristics.Count -eq 0) { throw 'no battery level' }
        $read = Await ($characteristics.Characteristics[0].ReadValueAsync($uncached)) ([Windows.Devices.Bluetooth.GenericAttributeProfile.GattReadResult])
        if ($read.Status -ne $success) { throw 'battery level unreadable' }
        $reader = [Windows.Storage.Streams.DataReader]::FromBuffer($read.Value)
        if ($reader.UnconsumedBufferLength -lt 1) { throw 'battery level empty' }
        $level = [int]$reader.ReadByte()
        if ($level -gt 100) { throw 'battery level out of range' }
        $battery = $level
        $source = 'ble-battery'
      } finally {
        foreach ($service in @($services.Services)) { if ($null -ne $service) { $service.Dispose() } }
      }
    } catch {
      $battery = $null
      $source = ''
      $note = '电量服务不可用、读取超时或未获授权'
    }
    $records.Add([pscustomobject]@{ address = $address; name = $entry.Name; connected = $true; battery = $battery; source = $source; note = $note })
  } finally {
    $device.Dispose()
  }
}
ConvertTo-Json -Compress -InputObject @($records)
)ps";

// Lists present Bluetooth nodes and keyboard and mouse nodes, taking the 12 hex digits of the
// address from each instance ID; an address found as both keyboard and mouse becomes
// keyboard_mouse. The battery property of the Bluetooth node is kept only when it is a whole
// number from 0 to 100, otherwise null. Addresses pass through a SortedSet, so the output is
// ordered and holds each address once, including one with a kind but no Bluetooth node.
const std::string_view kPnpScript = R"ps($ErrorActionPreference = 'Stop'
$batteryKey = '{104EA319-6EE2-4701-BD47-8DDBF425BBE5} 2'

function IsWhole($value) {
  return $value -is [byte] -or $value -is [sbyte] -or $value -is [int16] -or $value -is [uint16] -or
    $value -is [int32] -or $value -is [uint32] -or $value -is [int64] -or $value -is [uint64]
}

$radios = @{}
foreach ($node in @(Get-PnpDevice -Class Bluetooth -PresentOnly -ErrorAction SilentlyContinue)) {
  if ($node.InstanceId -match '^BTH(LE)?\\DEV_([0-9A-F]{12})') {
    $address = $Matches[2].ToLowerInvariant()
    if (-not $radios.ContainsKey($address)) { $radios[$address] = $node }
  }
}

$classes = @{}
foreach ($node in @(Get-PnpDevice -Class Keyboard, Mouse -PresentOnly -ErrorAction SilentlyContinue)) {
  if ($node.InstanceId -match '_DEV_VID&[^_\\]*_PID&[^_\\]*_REV&[^_\\]*_([0-9A-F]{12})') {
    $address = $Matches[1].ToLowerInvariant()
    if (-not $classes.ContainsKey($address)) { $classes[$address] = @{} }
    $classes[$address][[string]$node.Class] = $true
  }
}

$addresses = [System.Collections.Generic.SortedSet[string]]::new()
foreach ($address in @($radios.Keys) + @($classes.Keys)) { [void]$addresses.Add($address) }

$records = [System.Collections.Generic.List[object]]::new()
foreach ($address in $addresses) {
  $kind = ''
  $found = $classes[$address]
  if ($null -ne $found) {
    if ($found.ContainsKey('Keyboard') -and $found.ContainsKey('Mouse')) { $kind = 'keyboard_mouse' }
    elseif ($found.ContainsKey('Keyboard')) { $kind = 'keyboard' }
    elseif ($found.ContainsKey('Mouse')) { $kind = 'mouse' }
  }
  $battery = $null
  $radio = $radios[$address]
  if ($null -ne $radio) {
    try {
      $value = (Get-PnpDeviceProperty -InstanceId $radio.InstanceId -KeyName $batteryKey).Data
      if ((IsWhole $value) -and $value -ge 0 -and $value -le 100) { $battery = [int]$value }
    } catch {
      $battery = $null
    }
  }
  $records.Add([pscustomobject]@{ address = $address; kind = $kind; battery = $battery })
}
ConvertTo-Json -Compress -InputObject @($records)
)ps";

namespace {

// Folds only ASCII letters; used for addresses and, in mergeWindows, for the case-insensitive name
// match.
std::string LowerAddress(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Fails on malformed JSON, on a top-level value that is not an array, or on the first element
// whose fields cannot be read; an empty array gives an empty list.
template <typename T>
Result<std::vector<T>> ReadList(std::string_view text) {
  auto document = core::ParseJSON(text);
  if (!document) return Fail(std::move(document).error());
  if (!document->is_array()) {
    return Failf("json: cannot read {} into a list of {}",
                 core::detail::TypeName(document->type()),
                 RecordOf(std::type_identity<T>{}).name);
  }
  std::vector<T> out;
  out.reserve(document->size());
  for (const auto& item : *document) {
    T record{};
    DV_TRY(core::ReadFields(item, record));
    out.push_back(std::move(record));
  }
  return out;
}

// Empty or whitespace-only output, which Scan passes when the PnP script failed, means no PnP data
// rather than a parse error.
bool IsBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

Result<std::vector<Device>> mergeWindows(std::string_view winrt_output, std::string_view pnp_output) {
  auto winrt = ReadList<WindowsWinRTRecord>(winrt_output);
  if (!winrt) return Fail(std::move(winrt).error().Wrap("decode Windows Bluetooth devices"));
  std::map<std::string, WindowsPnpRecord> pnp;
  // PnP output that fails to parse is dropped without an error; a later record with the same
  // lower-cased address replaces an earlier one.
  if (!IsBlank(pnp_output)) {
    if (auto records = ReadList<WindowsPnpRecord>(pnp_output)) {
      for (auto& r : *records) pnp.insert_or_assign(LowerAddress(r.Address), std::move(r));
    }
  }

  std::vector<Device> out;
  std::set<std::string> seen;
  for (auto& r : *winrt) {
    // Disconnected and address-less records are skipped, and only the first record for each
    // lower-cased address is kept.
    if (!r.Connected || r.Address.empty()) continue;
    const std::string address = LowerAddress(r.Address);
    if (!seen.insert(address).second) continue;
    std::optional<std::int64_t> battery = r.Battery;
    std::string source = r.Source;
    std::string kind;
    if (const auto it = pnp.find(address); it != pnp.end()) {
      // A live WinRT reading wins; the PnP battery is used only when WinRT gave none, and then the
      // source becomes windows-system. The PnP kind is taken whenever the address matches, even an
      // empty one.
      if (!battery && it->second.Battery) {
        battery = it->second.Battery;
        source = "windows-system";
      }
      kind = it->second.Kind;
    }
    // Without a valid PnP kind the name decides, ignoring case: keyboard is tested first, then
    // mouse, and any other device is dropped; a name holding both words becomes keyboard, never
    // keyboard_mouse.
    if (!ValidKind(kind)) {
      const std::string name = LowerAddress(r.Name);
      if (name.find("keyboard") != std::string::npos) {
        kind = kKeyboard;
      } else if (name.find("mouse") != std::string::npos) {
        kind = kMouse;
      } else {
        continue;
      }
    }
    Device d;
    // The ID hashes the lower-cased address with "windows", so the same device keeps its ID from
    // pass to pass.
    d.ID = DeviceID("windows", address);
    d.Name = std::move(r.Name);
    d.Kind = std::move(kind);
    d.Connected = true;
    d.BatterySource = std::move(source);
    d.Note = std::move(r.Note);
    // Values outside 0..100 are dropped before the conversion to int; without a battery the source
    // is cleared, and the no-battery note is set only when WinRT left no note, so its failure note
    // survives.
    if (battery && *battery >= 0 && *battery <= 100) d.BatteryPercent = static_cast<int>(*battery);
    if (!d.BatteryPercent) {
      d.BatterySource.clear();
      if (d.Note.empty()) d.Note = kNoBatteryNote;
    }
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<Device>> WindowsScanner::Scan(std::stop_token stop) {
  // Both scripts share the program, flags, stop token and kMaxScriptOutput cap; each script goes
  // whole as the argument after -Command.
  const auto run = [this, &stop](std::string_view script) {
    return platform::RunProgram({program_, "-NoLogo", "-NoProfile", "-NonInteractive", "-Command", std::string(script)},
                                stop,
                                kMaxScriptOutput);
  };
  Result<std::string> pnp = Fail("not run");
  Result<std::string> winrt = Fail("not run");
  {
    // The PnP script runs on its own thread while the WinRT script runs here; leaving the block
    // destroys the jthread, which joins it, so pnp is set before it is read.
    std::jthread pnp_worker([&] { pnp = run(kPnpScript); });
    winrt = run(kWinRTScript);
  }
  if (!winrt) return Fail(std::move(winrt).error().Wrap("read Windows Bluetooth devices (PowerShell/WinRT required)"));
  // A failed PnP run is passed as empty text, which mergeWindows reads as no PnP data.
  return mergeWindows(*winrt, pnp ? std::string_view(*pnp) : std::string_view());
}

}  // namespace dv::peripheral
